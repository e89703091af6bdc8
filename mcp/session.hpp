#pragma once

// One MCP connection's protocol state, independent of how messages travel: the stdio transport
// feeds it lines, the HTTP transport request bodies. Messages are taken in arrival order by
// `receive`, which answers lifecycle methods, defaults and protocol errors at once; tool methods
// come back as pending work that the transport runs, concurrently if it likes, with `run`.
//
// Two protocol eras are served side by side. A request whose `params._meta` names its protocol
// revision is served on its own under that revision (no handshake). Any other traffic follows
// the `initialize` handshake, whose negotiated revision then holds for the connection.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

namespace mcp {

class Session {
 public:
  struct ListTools {};
  // A request for the handler, with everything `run` needs.
  struct Pending {
    RequestContext context;
    bool modern = false;
    std::variant<ListTools, CallToolRequest> call;
  };
  struct Step {
    std::optional<std::string> reply;  // answer now
    std::optional<Pending> pending;    // or run this and answer its result
  };

  Session(std::shared_ptr<ServerHandler> handler, std::shared_ptr<Peer> peer);

  Step receive(std::string_view message, std::optional<HttpRequestHead> http = std::nullopt);
  // The answer to a pending request, or none when the request was cancelled while it ran: a
  // cancelled request is never answered, and its work is not waited for.
  asio::awaitable<std::optional<std::string>> run(Pending pending);
  // Cancels a request still running, as `notifications/cancelled` does; for a transport that
  // lost the request's connection. Unknown and finished ids are ignored.
  void cancel(const RequestId& id);

  // True once an `initialize` was answered or a request of the modern era was taken.
  bool established() const;
  // The revision negotiated by `initialize`, if one was.
  std::optional<std::string> negotiated_version() const;
  std::optional<ClientInfo> client() const;

 private:
  Step receive_legacy(Incoming in, std::optional<HttpRequestHead> http);
  Step receive_modern(Incoming in, const common::json::Object& meta,
                      std::optional<HttpRequestHead> http);
  std::string answer_initialize(const Incoming& in);
  // Answers the methods that need no handler with the library's defaults; none for others.
  std::optional<std::string> answer_default(const Incoming& in, bool modern) const;
  std::expected<Pending, ErrorData> pending_for(Incoming& in, std::string version, bool modern,
                                                std::optional<HttpRequestHead> http) const;
  void write_modern_extras(common::json::Writer& w) const;
  // Gives a pending request its cancellation signal and keeps it findable by id while it runs.
  Step start(Pending pending);
  void take_notification(const Incoming& in);

  std::shared_ptr<ServerHandler> handler_;
  std::shared_ptr<Peer> peer_;
  const ServerInfo info_;

  mutable std::mutex mutex_;
  std::optional<std::string> negotiated_;
  std::optional<ClientInfo> client_;
  bool established_ = false;
  // The requests running now, by id as sent.
  std::map<std::string, std::shared_ptr<CancelSignal>> running_;
};

}  // namespace mcp
