/*
 * Holds a verification verdict and its named checks, along with the tables that tell the JSON
 * codec which member or enumerator goes with which text.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"

namespace sdk::wire {

enum class VerificationStatus { Passed, Failed };

// Decoding compares these texts exactly, so `Passed` with a capital is rejected.
constexpr auto json_enum_texts(VerificationStatus) {
  return std::array{std::pair{VerificationStatus::Passed, std::string_view("passed")},
                    std::pair{VerificationStatus::Failed, std::string_view("failed")}};
}

struct VerificationCheck {
  std::string name;
  // A check that does not say it passed counts as failed, the reverse of the envelope's default.
  bool passed = false;

  bool operator==(const VerificationCheck&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("name", &VerificationCheck::name),
                      field("passed", &VerificationCheck::passed)};
  }
};

// The backend's verdict on one receipt; a receipt that carries none counts as passed.
struct VerificationEnvelope {
  VerificationStatus status = VerificationStatus::Passed;
  std::vector<VerificationCheck> checks;

  bool operator==(const VerificationEnvelope&) const = default;
  // The order of this tuple is the order of the members in the encoded text.
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("status", &VerificationEnvelope::status),
                      field("checks", &VerificationEnvelope::checks)};
  }
};

}  // namespace sdk::wire
