#pragma once

// Requests and responses as handlers see them, whatever the wire (HTTP/1.1 or HTTP/2).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/cancel.hpp"

namespace http {

namespace asio = boost::asio;

struct Header {
  std::string name;  // as sent; compared without regard to ASCII case
  std::string value;
};

struct Request {
  std::string method;           // as sent ("GET"); methods are case-sensitive
  std::string target;           // as sent: path and query
  std::string path;             // the target up to its first '?'
  std::vector<Header> headers;  // in arrival order
  std::string body;
  // The body was longer than the server's body limit: `body` is empty, and the connection is
  // closed after the answer, since the rest of the body was never read.
  bool body_too_large = false;
  unsigned version = 11;  // 10, 11 or 20
  // Raised when the client goes away before the answer is complete: the connection closed, or
  // (HTTP/2) the stream was reset. Always set by the server; absent in hand-made requests.
  std::shared_ptr<common::CancelSignal> closed;

  // The value of the first header of that name, if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body made piece by piece, such as an event stream. The server asks for the next piece only
// once the previous one has been handed to the connection, so a reader that falls behind slows
// the producer instead of filling memory.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (never empty), or none at the end of the body.
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
  // The client is gone and no further piece will be asked for. Called at most once, from any
  // thread, possibly while `next` is suspended: a suspended `next` should then end with none.
  virtual void abandon() {}
  // The next piece if it is there already, taken as `next` would take it; none when `next` would
  // have to wait (or the body has ended). Lets the server send it with what goes before it.
  virtual std::optional<std::string> ready() { return std::nullopt; }
  // Whether the body is known to end after the pieces taken so far (`next` would answer none
  // at once), so that its end can go out with the last piece.
  virtual bool ends_now() { return false; }
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body comes from here and `body` is ignored; no Content-Length is sent.
  std::shared_ptr<BodyStream> stream;

  // A status with an empty body and no headers.
  static Response empty(unsigned status);
  // A status with the given body and one Content-Type header.
  static Response with_body(unsigned status, std::string content_type, std::string body);
  Response& set(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(Request)>;
// Middleware sees each request first and decides whether and how to call the rest of the chain.
using Middleware = std::function<asio::awaitable<Response>(Request, Handler next)>;

// ASCII case-insensitive comparison of header names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace http
