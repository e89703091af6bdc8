#pragma once

// MCP's streamable HTTP transport as a request handler for the HTTP server: one endpoint taking
// POST (JSON-RPC messages), GET (the standalone event stream) and DELETE (end of a session).
// Requests of the newest revision, which carry their protocol version in `_meta`, are served on
// their own beside the sessions of the handshake revisions.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/server/message.hpp"
#include "mcp/handler.hpp"

namespace mcp {

struct StreamableHttpConfig {
  // Host names accepted in the Host header, compared without the port; empty accepts every Host.
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  // Origins accepted when a request carries one; empty means no Origin check.
  std::vector<std::string> allowed_origins;
  // Sessions for handshake clients (Mcp-Session-Id, GET stream, DELETE); off, every POST stands
  // alone and GET and DELETE are 405.
  bool stateful_mode = true;
  // Answer a POST with one JSON body instead of an event stream.
  bool json_response = false;
  // Quiet time after which an event stream carries a keep-alive comment; zero sends none.
  std::chrono::milliseconds sse_keep_alive = std::chrono::seconds(15);
  std::chrono::milliseconds sse_retry = std::chrono::seconds(3);
  std::size_t body_limit = 4194304;
};

// Makes a handler for a new session (or, without sessions, for one request).
using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

// The sessions of one endpoint, held in memory.
class SessionManager;
struct SessionManagerOptions {
  // A session with no request and no open stream for this long is ended.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(30);
  // Messages an event stream may hold for a reader that falls behind before it is closed.
  std::size_t stream_queue = 64;
};
std::shared_ptr<SessionManager> make_session_manager(SessionManagerOptions options = {});
// Sessions held now, expired ones not yet dropped included.
std::size_t session_count(const SessionManager& sessions);

// The endpoint. Every request it is given is for the endpoint, whatever its path.
http::Handler streamable_http_service(HandlerFactory factory,
                                      std::shared_ptr<SessionManager> sessions,
                                      StreamableHttpConfig config);

}  // namespace mcp
