#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "common/json/codec.hpp"

namespace sdk::wire {

// One corpus scope sent with lookups and surveys: a role and a department.
class CorpusScope {
 public:
  CorpusScope() = default;
  CorpusScope(std::string role, std::string department)
      : role_(std::move(role)), department_(std::move(department)) {}

  const std::string& role() const { return role_; }
  const std::string& department() const { return department_; }

  bool operator==(const CorpusScope&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("role", &CorpusScope::role_),
                      field("department", &CorpusScope::department_)};
  }

 private:
  std::string role_;
  std::string department_;
};

}  // namespace sdk::wire
