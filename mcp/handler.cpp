/*
 * Supplies the answers a server gives when its handler overrides nothing, and builds the progress
 * notifications of a running request. By default no tools are listed and every call is refused as
 * unknown, so a program overrides just the methods it serves. Progress travels through the
 * request's peer and carries the client's own token.
 */
#include "mcp/handler.hpp"

#include <cmath>
#include <cstdint>

#include "common/log.hpp"
#include "mcp/log_target.hpp"

namespace mcp {

namespace json = common::json;

namespace {

// Whole numbers are written as integers ("progress":1), the form clients themselves use.
void write_number(json::Writer& w, double v) {
  // Below this bound a whole double converts to int64 exactly. Infinity equals its own floor but
  // fails the bound, and NaN fails the first comparison, so both go to f64().
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v == std::floor(v) && std::fabs(v) < kExact) {
    w.integer(static_cast<std::int64_t>(v));
  } else {
    w.f64(v);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> RequestContext::notify_progress(
    double progress, std::optional<double> total, std::optional<std::string> message) const {
  // Checked before the peer, so a missing peer is an error only when there is something to send.
  if (!progress_token || cancelled()) co_return std::expected<void, std::string>{};
  if (!peer) co_return std::unexpected(std::string("no peer to notify"));
  std::string note = encode_notification("notifications/progress", [&](json::Writer& w) {
    // Written back as the JSON text received, so a string token stays a string and a number a
    // number.
    w.key("progressToken").raw(progress_token->text);
    w.key("progress");
    write_number(w, progress);
    if (total) write_number(w.key("total"), *total);
    // The first revision's progress notification has no message member.
    if (message && protocol_version != "2024-11-05") w.key("message").string(*message);
  });
  auto sent = co_await peer->send(std::move(note));
  co_return sent;
}

asio::awaitable<Answer<ListToolsResult>> ServerHandler::list_tools(RequestContext /*context*/) {
  co_return ListToolsResult{};
}

asio::awaitable<Answer<CallToolResult>> ServerHandler::call_tool(CallToolRequest /*request*/,
                                                                 RequestContext /*context*/) {
  co_return std::unexpected(tool_not_found());
}

std::optional<Tool> ServerHandler::get_tool(std::string_view /*name*/) const {
  return std::nullopt;
}

void ServerHandler::on_initialized() { common::log::target(kLogTarget).info("client initialized"); }

void ServerHandler::on_notification(std::string_view /*method*/) {}

ErrorData tool_not_found() { return ErrorData::invalid_params("tool not found"); }

}  // namespace mcp
