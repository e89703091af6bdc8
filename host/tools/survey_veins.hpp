#pragma once

// The vein survey tool's module: the service's answer passed on page by page, with the host's
// own record types for the agent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/codec.hpp"
#include "host/tools/larch_bridge.hpp"
#include "host/tools/mcp_handler.hpp"
#include "host/tools/tool_error.hpp"
#include "sdk/wire/survey.hpp"

namespace host {

struct SurveyVeinRow {
  std::string identifier;
  std::uint64_t size = 0;
  std::string timestamp;
  std::string description;
  std::string hash;

  static SurveyVeinRow from(const sdk::wire::VeinRow& row);
  bool operator==(const SurveyVeinRow&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = SurveyVeinRow;
    return std::tuple{field("identifier", &R::identifier), field("size", &R::size),
                      field("timestamp", &R::timestamp), field("description", &R::description),
                      field("hash", &R::hash)};
  }
};

struct SurveyVeinsOut {
  std::uint64_t total_veins = 0;
  std::uint64_t returned_veins = 0;
  std::vector<SurveyVeinRow> rows;
  std::optional<std::string> next_cursor;

  static SurveyVeinsOut from(const sdk::wire::VeinSurveyResponse& answer);
  bool operator==(const SurveyVeinsOut&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = SurveyVeinsOut;
    return std::tuple{field("total_veins", &R::total_veins),
                      field("returned_veins", &R::returned_veins), field("rows", &R::rows),
                      field("next_cursor", &R::next_cursor).omit_if_absent()};
  }
};

// One page of the tenant's veins in the tools' default scope; the service's refusal (a row
// limit above 50, a stale cursor) comes back as a backend error with the bridge error's text.
boost::asio::awaitable<std::expected<SurveyVeinsOut, ToolError>> survey_veins(
    const ApiClient& api, SurveyVeinsRequest request);

}  // namespace host
