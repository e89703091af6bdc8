/*
 * Accepts TCP connections and runs a coroutine for each, which tells HTTP/2 from HTTP/1 by the
 * first bytes and then hands socket and buffer to the matching protocol loop. Bytes read while
 * detecting stay in that buffer, so the loop sees the connection from its first byte. The listener
 * functions only prepare an acceptor and report failure as an error code; `serve` then owns it.
 * Connections share one const router, kept alive by the pointer each of them holds.
 */
#include "http/server/server.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "http/server/detail.hpp"

namespace http {
namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Completions deliver their error code as a value instead of throwing, so a timeout, a closed peer
// or a failed accept is handled by an ordinary branch.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::error_code to_std(const error_code& ec) { return ec; }

// Reads until the first bytes tell the HTTP/2 preface from anything else. Returns whether the
// connection speaks HTTP/2, or none when it closed or stayed silent first.
asio::awaitable<std::optional<bool>> opens_with_preface(tcp::socket& socket,
                                                        detail::beast::flat_buffer& buffer,
                                                        std::chrono::milliseconds idle) {
  asio::steady_timer timer(socket.get_executor());
  // Set once, outside the loop, so the limit covers the whole detection and a client cannot extend
  // it by sending one byte at a time.
  timer.expires_after(idle);
  for (;;) {
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kPreface.size());
    // Only the bytes that have arrived are compared. "GET" differs at its first byte and "POST" at
    // its second, while "PRI" matches so far and needs another read. An empty buffer compares
    // equal with n = 0 and goes on to read.
    if (seen.substr(0, n) != kPreface.substr(0, n)) co_return false;
    if (n == kPreface.size()) co_return true;
    auto reading = socket.async_read_some(buffer.prepare(4096), kAwait);
    auto waiting = timer.async_wait(kAwait);
    auto first = std::move(reading) || std::move(waiting);
    auto outcome = co_await std::move(first);
    // The first operation to finish cancels the other; index 1 is the timer, index 0 the read.
    if (outcome.index() == 1) co_return std::nullopt;
    auto [ec, got] = std::get<0>(outcome);
    if (ec) co_return std::nullopt;
    buffer.commit(got);
  }
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 ServerOptions options) {
  detail::beast::flat_buffer buffer;
  auto detecting = opens_with_preface(socket, buffer, options.idle_timeout);
  const auto h2 = co_await std::move(detecting);
  // When detection gave none, neither branch runs and the socket is closed without an answer.
  if (h2 && *h2) {
    auto serving = detail::serve_http2(socket, buffer, router, options);
    co_await std::move(serving);
  } else if (h2) {
    // The HTTP/1 loop gets a plain reference; the shared pointer in this coroutine's frame keeps
    // the router alive until the loop returns.
    auto serving = detail::serve_http1(socket, buffer, *router, options);
    co_await std::move(serving);
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> bind_listener(asio::any_io_executor executor,
                                                            const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure. The
  // address option must precede the bind to have effect on it; it allows binding again while old
  // connections on the port linger.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(to_std(ec));
  return acceptor;
}

std::expected<tcp::acceptor, std::error_code> adopt_listener(asio::any_io_executor executor,
                                                             int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  int listening = 0;
  len = sizeof listening;
  // Only a stream socket on which listen has already been called is accepted; a bound but idle one
  // is refused as an invalid argument.
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      listening == 0) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  sockaddr_storage address{};
  len = sizeof address;
  // The socket's own address tells its family, which the acceptor needs to be given as IPv4 or
  // IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }
  const tcp protocol = address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  tcp::acceptor acceptor(executor);
  error_code ec;
  // Once this succeeds the acceptor owns the descriptor and would close it when destroyed, hence
  // the release if the next step fails.
  acceptor.assign(protocol, fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    // The descriptor stays the caller's when it cannot be taken over.
    if (acceptor.is_open()) acceptor.release();
    return std::unexpected(to_std(ec));
  }
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router,
                            ServerOptions options) {
  auto& log = common::log::target(detail::kLogTarget);
  const auto executor = listener.get_executor();
  asio::steady_timer pause(executor);
  std::optional<std::chrono::steady_clock::time_point> last_report;
  // Moved out of the options, so the copy made for each connection carries an empty list.
  std::vector<asio::any_io_executor> homes = std::move(options.connection_executors);
  // With no executors given this is false whatever the option says, so connections on the
  // listener's executor get strands.
  const bool serial = options.executors_run_serially && !homes.empty();
  if (homes.empty()) homes.push_back(executor);
  std::size_t next_home = 0;
  for (;;) {
    // Three homes are used in the order 0, 1, 2, 0. A failed accept uses up a turn as well.
    const asio::any_io_executor& home = homes[next_home++ % homes.size()];
    // A connection runs on a strand of its own unless its home runs one handler at a time. A
    // strand straight on the io_context, when there is one, keeps each copy of a connection's
    // executor small enough for the type-erased executor to hold without a shared allocation.
    const auto* context = home.target<asio::io_context::executor_type>();
    const asio::any_io_executor runs_on = serial ? home
                                          : context != nullptr
                                              ? asio::any_io_executor(asio::make_strand(*context))
                                              : asio::any_io_executor(asio::make_strand(home));
    // Passing `runs_on` binds the new socket to that executor, the same one its coroutine is
    // spawned on below.
    auto [ec, socket] = co_await listener.async_accept(runs_on, kAwait);
    if (ec) {
      // Running out of descriptors must not end serving: wait a little and try again.
      const auto now = std::chrono::steady_clock::now();
      // Retries come about every 50 ms, so a lasting failure would otherwise log some twenty lines
      // a second. The first failure is reported at once.
      if (!last_report || now - *last_report >= std::chrono::seconds(1)) {
        last_report = now;
        log.warn("accepting a connection failed: {}", ec.message());
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    error_code ignored;
    // Small writes go out without waiting for earlier ones to be acknowledged, which matters for
    // streamed pieces.
    socket.set_option(tcp::no_delay(true), ignored);
    auto task = connection(std::move(socket), router, options);
    // An exception that ends one connection is logged here and goes no further, so the other
    // connections and the accept loop carry on.
    asio::co_spawn(runs_on, std::move(task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        common::log::target(detail::kLogTarget)
            .error("a connection task failed: {}", failure.what());
      } catch (...) {
        common::log::target(detail::kLogTarget).error("a connection task failed");
      }
    });
  }
}

}  // namespace http
