#pragma once

// Pieces the HTTP/1.1 and HTTP/2 connections share, and the connection entry points the
// listener (and the fuzz target) call. Not for handlers.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/server/message.hpp"
#include "http/server/router.hpp"
#include "http/server/server.hpp"

namespace http::detail {

namespace beast = boost::beast;

inline constexpr std::string_view kLogTarget = "larch_mcp::http";

// Hands `abandon` to a body stream at most once, and never after the stream was read to its end.
class AbandonOnce {
 public:
  explicit AbandonOnce(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {}
  void abandon() {
    if (!settled_.exchange(true)) stream_->abandon();
  }
  void finish() { settled_.store(true); }

 private:
  std::shared_ptr<BodyStream> stream_;
  std::atomic<bool> settled_{false};
};

// A wake-up that is not lost when it comes before the wait.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!pending_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Runs the router; a handler that throws is a bug, answered with 500 and logged.
asio::awaitable<Response> answer(const Router& router, Request request);

// Framing headers belong to the connection, never to the handler's answer; a header that could
// split the head is dropped rather than sent.
bool forwardable(const Header& header);

// Serves one HTTP/1.x connection whose first bytes may already sit in `buffer`.
template <class Socket>
asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const Router& router,
                                  const ServerOptions& options);

// Serves one HTTP/2 connection; `buffer` holds at least the connection preface.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                  std::shared_ptr<const Router> router,
                                  const ServerOptions& options);

}  // namespace http::detail
