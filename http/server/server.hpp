#pragma once

// The HTTP server: HTTP/1.1 with keep-alive and pipelining, and HTTP/2 over cleartext for
// clients that open with the HTTP/2 connection preface. One coroutine per connection (and per
// HTTP/2 stream) on the caller's executor.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server/router.hpp"

namespace http {

struct ServerOptions {
  // Longest request head (request line and headers) accepted; longer gets 431 and a close.
  std::size_t header_limit = 64 * 1024;
  // Longest request body read; a longer one reaches the handler marked `body_too_large`.
  std::size_t body_limit = 4 * 1024 * 1024;
  // Time allowed for a whole request (head and body) to arrive once its first byte has (on
  // HTTP/2, once its stream opened), and for an idle keep-alive connection to start its next
  // request (on HTTP/2, to open a stream once none is open). Not applied while an answer is
  // being made or written, so an open event stream is never cut by it.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // Where accepted connections run, taken in turn (each connection stays on one); none: on the
  // listener's executor.
  std::vector<asio::any_io_executor> connection_executors;
  // Each of `connection_executors` runs one handler at a time (an io_context run by a single
  // thread). A connection then runs on it as it is, rather than on a strand of its own, which
  // spares every resumption of its tasks the strand's queue and lock.
  bool executors_run_serially = false;
};

// A listening TCP socket bound to `endpoint`.
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint);
// Takes over an inherited listening socket: made non-blocking and registered with the executor.
std::expected<asio::ip::tcp::acceptor, std::error_code> adopt_listener(
    asio::any_io_executor executor, int fd);

// Serves `router` on `listener` for as long as the process lives. A failed accept is waited out
// briefly and retried; it never ends serving.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                            ServerOptions options = {});

}  // namespace http
