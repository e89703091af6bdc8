/*
 * Carries a serving cap's refusal into a ToolError, and folds a tool's outcome, text or error,
 * into one MCP call result.
 */
#include "host/tools/tool_error.hpp"

#include <utility>

namespace host {

ToolError ToolError::copyright_limit(reconstruction::InsertVerdict refusal) {
  return {Kind::CopyrightLimit, std::string(refusal.error_message())};
}

mcp::CallToolResult to_call_result(ToolResult outcome) {
  if (!outcome) return mcp::CallToolResult::error(std::string(outcome.error().text()));
  // Escaping this text again would corrupt it.
  if (outcome->escaped) return mcp::CallToolResult::success_escaped(std::move(outcome->text));
  return mcp::CallToolResult::success(std::move(outcome->text));
}

}  // namespace host
