#pragma once

// Server-Sent Events framing for the pieces of an MCP event stream.

#include <chrono>
#include <string>
#include <string_view>

namespace mcp::sse {

// One `message` event carrying `data`. Each line of `data` (split at CR LF, CR or LF) becomes
// its own `data:` line, so no text can end the event early or start another; a reader joins the
// lines with LF. JSON-RPC messages are compact and come out as a single line, framed in the
// message's own buffer.
std::string message_event(std::string message);

// A comment line that keeps idle connections and proxies from timing out.
inline constexpr std::string_view kKeepAlive = ": keepalive\n\n";

// The reconnection delay hint, without an event id: this server keeps no events to replay.
std::string retry_hint(std::chrono::milliseconds delay);

}  // namespace mcp::sse
