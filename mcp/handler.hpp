#pragma once

// The server side of MCP as a program plugs into it: a handler answers the methods it serves and
// inherits the library's answers for the rest.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/codec.hpp"
#include "mcp/cancel.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

namespace mcp {

namespace asio = boost::asio;

// The client end of a connection, as far as a request handler may talk to it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Sends one complete JSON-RPC message and completes once it has been handed to the
  // connection. Fails with a description when the connection can no longer carry it.
  virtual asio::awaitable<std::expected<void, std::string>> send(std::string message) = 0;
};

// The head of the HTTP request that carried a call (absent on stdio).
struct HttpRequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a handler knows about the request it is answering.
struct RequestContext {
  RequestId id;
  std::string protocol_version;
  // The request's `_meta.progressToken`, as sent (a JSON string or number).
  std::optional<common::json::RawJson> progress_token;
  std::shared_ptr<Peer> peer;
  std::optional<HttpRequestHead> http;
  // Raised when the client cancels the request; absent where nothing can cancel it.
  std::shared_ptr<CancelSignal> cancel;

  bool cancelled() const { return cancel && cancel->cancelled(); }

  // Waits for `work` unless the request is cancelled first: then nothing, at once, and the work
  // finishes unobserved (`keep` holds what it refers to until then). After nothing, the handler
  // must change no state and may answer anything: the answer is never sent.
  template <class T>
  asio::awaitable<std::optional<T>> unless_cancelled(
      asio::awaitable<T> work, std::shared_ptr<const void> keep = nullptr) const {
    return mcp::unless_cancelled(std::move(work), cancel, std::move(keep));
  }

  // Sends `notifications/progress` for this request. Does nothing (successfully) when the client
  // gave no progress token or has cancelled the request.
  asio::awaitable<std::expected<void, std::string>> notify_progress(
      double progress, std::optional<double> total, std::optional<std::string> message) const;
};

template <class T>
using Answer = std::expected<T, ErrorData>;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // Capabilities, identity and instructions; also the body of the `initialize` answer.
  virtual ServerInfo get_info() const = 0;

  // Default: no tools.
  virtual asio::awaitable<Answer<ListToolsResult>> list_tools(RequestContext context);
  // Default: every name is unknown.
  virtual asio::awaitable<Answer<CallToolResult>> call_tool(CallToolRequest request,
                                                            RequestContext context);
  // The description of one tool by its exact name. Default: none.
  virtual std::optional<Tool> get_tool(std::string_view name) const;

  // `notifications/initialized`. Default: logged.
  virtual void on_initialized();
  // Every other client notification (cancelled, progress, roots changed, unknown ones).
  // Default: nothing.
  virtual void on_notification(std::string_view method);
};

// The error for a `tools/call` naming no tool of the server.
ErrorData tool_not_found();

}  // namespace mcp
