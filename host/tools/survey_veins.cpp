/*
 * Fetches one page of veins from the service and copies its answer field by field into the host's
 * own records; a failed call becomes a backend ToolError instead.
 */
#include "host/tools/survey_veins.hpp"

#include <utility>

#include "host/tools/tool_output.hpp"

namespace host {

SurveyVeinRow SurveyVeinRow::from(const sdk::wire::VeinRow& row) {
  return SurveyVeinRow{row.identifier, row.size, row.timestamp, row.description, row.hash};
}

SurveyVeinsOut SurveyVeinsOut::from(const sdk::wire::VeinSurveyResponse& answer) {
  SurveyVeinsOut out;
  // Both counts are the service's own figures; neither is recomputed from the rows copied below.
  out.total_veins = answer.total_veins;
  out.returned_veins = answer.returned_veins;
  out.rows.reserve(answer.rows.size());
  for (const auto& row : answer.rows) out.rows.push_back(SurveyVeinRow::from(row));
  // Passed on as it came; when absent, the JSON leaves the field out.
  out.next_cursor = answer.next_cursor;
  return out;
}

boost::asio::awaitable<std::expected<SurveyVeinsOut, ToolError>> survey_veins(
    const ApiClient& api, SurveyVeinsRequest request) {
  auto scopes = mcp_default_corpus_scopes();
  auto args = request.arguments();
  auto answer = co_await api.survey_veins(std::move(args), std::move(scopes));
  if (!answer) co_return std::unexpected(ToolError::backend(answer.error()));
  co_return SurveyVeinsOut::from(*answer);
}

}  // namespace host
