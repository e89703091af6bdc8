/*
 * Defines the JSON shape of one page of veins: two counts, the rows themselves and a cursor for
 * the page after. Each struct lists its keys in json_fields(), which ties a key name to a member
 * and says whether the key may be absent.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"

namespace sdk::wire {

struct VeinRow {
  std::string identifier;
  std::uint64_t size = 0;
  std::string timestamp;
  std::string description;
  std::string hash;

  bool operator==(const VeinRow&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("identifier", &VeinRow::identifier).mandatory(),
                      field("size", &VeinRow::size).mandatory(),
                      field("timestamp", &VeinRow::timestamp).mandatory(),
                      field("description", &VeinRow::description).mandatory(),
                      field("hash", &VeinRow::hash).mandatory()};
  }
};

// One page of the vein survey; no cursor means the last page.
struct VeinSurveyResponse {
  std::uint64_t total_veins = 0;
  std::uint64_t returned_veins = 0;
  std::vector<VeinRow> rows;
  std::optional<std::string> next_cursor;

  bool operator==(const VeinSurveyResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = VeinSurveyResponse;
    // Both counts must be present, while a body without `rows` or `next_cursor` still decodes,
    // giving an empty list and no cursor.
    return std::tuple{field("total_veins", &R::total_veins).mandatory(),
                      field("returned_veins", &R::returned_veins).mandatory(),
                      field("rows", &R::rows), field("next_cursor", &R::next_cursor)};
  }
};

}  // namespace sdk::wire
