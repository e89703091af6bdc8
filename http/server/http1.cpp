#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "common/log.hpp"
#include "http/server/detail.hpp"

namespace http::detail {
namespace {

namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::string_view kCrlf = "\r\n";

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Fills a Request straight from the wire, so a request costs no intermediate field table.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t body_limit) : body_limit_(body_limit) {
    request_.headers.reserve(16);
  }
  Request& request() { return request_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    request_.method.assign(view(method));
    request_.target.assign(view(target));
    const auto t = view(target);
    request_.path.assign(t.substr(0, t.find('?')));
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) {
      expects_continue_ = true;
    }
    request_.headers.push_back(Header{std::string(view(name_string)), std::string(view(value))});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= body_limit_) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    if (body.size() > body_limit_ - request_.body.size()) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  Request request_;
  std::size_t body_limit_;
  bool expects_continue_ = false;
};

bool is_parse_error(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::short_read;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

enum class Framing { Length, Chunked, Close };

void put_head(std::string& out, const Response& res, Framing framing, std::size_t length,
              unsigned version, bool keep_alive) {
  out.clear();
  out.append("HTTP/1.1 ");
  out.append(std::to_string(res.status));
  out.push_back(' ');
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  if (!reason.starts_with("<")) out.append(reason.data(), reason.size());
  out.append(kCrlf);
  for (const auto& h : res.headers) {
    if (!forwardable(h)) continue;
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append(kCrlf);
  }
  if (framing == Framing::Chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (framing == Framing::Length && !bodiless_status(res.status)) {
    out.append("Content-Length: ");
    out.append(std::to_string(length));
    out.append(kCrlf);
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append(kCrlf);
}

template <class Socket>
class Http1Connection {
 public:
  Http1Connection(Socket& socket, beast::flat_buffer& buffer, const Router& router,
                  const ServerOptions& options)
      : socket_(socket),
        buffer_(buffer),
        router_(router),
        options_(options),
        timer_(socket.get_executor(), Clock::time_point::max()),
        parked_(socket.get_executor(), Clock::time_point::max()) {}

  asio::awaitable<void> run() {
    auto serving = serve_requests();
    auto guarding = watchdog();
    auto both = std::move(serving) || std::move(guarding);
    co_await std::move(both);
  }

 private:
  void set_deadline(std::chrono::milliseconds allowed) {
    deadline_ = Clock::now() + allowed;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
  }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  // Closes the socket once the deadline passes; moving the deadline later costs no timer call.
  asio::awaitable<void> watchdog() {
    for (;;) {
      co_await timer_.async_wait(kAwait);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      if (deadline_ <= Clock::now()) {
        error_code ignored;
        socket_.close(ignored);
        co_return;
      }
      timer_.expires_at(deadline_);
    }
  }

  asio::awaitable<void> serve_requests() {
    for (;;) {
      if (buffer_.size() == 0) {
        if (peer_done_) co_return;
        set_deadline(options_.idle_timeout);
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
        if (ec) co_return;
        buffer_.commit(n);
      }
      set_deadline(options_.request_timeout);
      RequestParser parser(options_.body_limit);
      parser.header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(options_.header_limit, std::numeric_limits<std::uint32_t>::max())));
      parser.body_limit(boost::none);
      auto [head_ec, head_n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kAwait);
      if (head_ec) {
        if (head_ec == bhttp::error::header_limit) {
          const std::string reason = "Request Header Fields Too Large\n";
          co_await refuse(431, reason);
        } else if (is_parse_error(head_ec)) {
          const std::string reason = "Bad Request: " + head_ec.message() + "\n";
          co_await refuse(400, reason);
        }
        co_return;
      }
      bool keep_alive = parser.keep_alive();
      bool too_large = false;
      if (auto length = parser.content_length(); length && *length > options_.body_limit) {
        too_large = true;
      } else if (!parser.is_done()) {
        if (parser.expects_continue()) {
          const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(go_on), kAwait);
          if (ec) co_return;
        }
        auto [body_ec, body_n] = co_await bhttp::async_read(socket_, buffer_, parser, kAwait);
        if (body_ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (body_ec) {
          if (is_parse_error(body_ec)) {
            const std::string reason = "Bad Request: " + body_ec.message() + "\n";
            co_await refuse(400, reason);
          }
          co_return;
        }
      }
      clear_deadline();

      Request request = std::move(parser.request());
      if (too_large) {
        request.body = std::string();
        request.body_too_large = true;
        keep_alive = false;
      }
      const bool head_only = request.method == "HEAD";
      const unsigned version = request.version;
      auto closed = std::make_shared<common::CancelSignal>();
      request.closed = closed;
      closed_ = closed;

      auto answering = respond(std::move(request), head_only, version, keep_alive);
      auto watching = watch_peer();
      auto both = std::move(answering) || std::move(watching);
      auto outcome = co_await std::move(both);
      const bool reusable = outcome.index() == 0 && std::get<0>(outcome);
      if (closed->cancelled()) co_return;
      if (!reusable) {
        co_await linger();
        co_return;
      }
    }
  }

  // Reads on while a request is answered: the bytes of pipelined requests are kept for later,
  // and the end of the stream means the client is gone.
  asio::awaitable<void> watch_peer() {
    while (buffer_.size() <= options_.header_limit) {
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
      // What came with the cancellation still counts: bytes belong to the next request, and the
      // end of the stream is not reported a second time.
      if (!ec) buffer_.commit(n);
      if (ec && ec != asio::error::operation_aborted) peer_done_ = true;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      if (ec) {
        closed_->cancel();
        break;
      }
    }
    co_await parked_.async_wait(kAwait);
  }

  // Returns whether the connection can carry another request.
  asio::awaitable<bool> respond(Request request, bool head_only, unsigned version,
                                bool keep_alive) {
    const auto closed = closed_;
    auto task = answer(router_, std::move(request));
    Response res = co_await std::move(task);
    if (res.stream) {
      auto stream = std::move(res.stream);
      auto guard = std::make_shared<AbandonOnce>(stream);
      closed->on_cancel([guard] { guard->abandon(); });
      if (version < 11) keep_alive = false;
      const Framing framing = version >= 11 ? Framing::Chunked : Framing::Close;
      put_head(out_, res, framing, 0, version, keep_alive);
      if (head_only) guard->abandon();
      const auto head = asio::buffer(out_);
      if (!co_await send(head)) co_return false;
      if (head_only) co_return keep_alive;
      for (;;) {
        auto piece = co_await stream->next();
        if (closed->cancelled()) co_return false;
        if (!piece) break;
        if (piece->empty()) continue;
        if (framing == Framing::Chunked) {
          char size_line[24];
          const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
          const std::array<asio::const_buffer, 3> chunk{
              asio::buffer(size_line, static_cast<std::size_t>(len)), asio::buffer(*piece),
              asio::buffer(kCrlf.data(), kCrlf.size())};
          if (!co_await send(chunk)) co_return false;
        } else {
          const auto raw = asio::buffer(*piece);
          if (!co_await send(raw)) co_return false;
        }
      }
      guard->finish();
      if (framing == Framing::Chunked) {
        const auto last = asio::buffer("0\r\n\r\n", 5);
        if (!co_await send(last)) co_return false;
      }
      co_return keep_alive;
    }
    put_head(out_, res, Framing::Length, res.body.size(), version, keep_alive);
    const bool with_body = !head_only && !bodiless_status(res.status) && !res.body.empty();
    const std::array<asio::const_buffer, 2> whole{
        asio::buffer(out_), asio::buffer(res.body.data(), with_body ? res.body.size() : 0)};
    if (!co_await send(whole)) co_return false;
    co_return keep_alive;
  }

  template <class Buffers>
  asio::awaitable<bool> send(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
    if (ec) {
      closed_->cancel();
      co_return false;
    }
    co_return true;
  }

  // Answers a request that cannot be read on, then closes.
  asio::awaitable<void> refuse(unsigned status, const std::string& reason) {
    clear_deadline();
    Response res = Response::with_body(status, "text/plain; charset=utf-8", reason);
    put_head(out_, res, Framing::Length, res.body.size(), 11, false);
    const std::array<asio::const_buffer, 2> whole{asio::buffer(out_), asio::buffer(res.body)};
    auto [ec, n] = co_await asio::async_write(socket_, whole, kAwait);
    if (!ec) co_await linger();
  }

  // Closing with unread request bytes would reset the connection and could destroy the answer
  // before the client reads it, so the rest is read and dropped for a short while first.
  asio::awaitable<void> linger() {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    set_deadline(
        std::min<std::chrono::milliseconds>(std::chrono::seconds(2), options_.request_timeout));
    for (;;) {
      buffer_.consume(buffer_.size());
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
      if (ec) co_return;
    }
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  const Router& router_;
  const ServerOptions& options_;
  asio::steady_timer timer_;
  asio::steady_timer parked_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string out_;
  // The signal of the request being answered.
  std::shared_ptr<common::CancelSignal> closed_;
  // The peer closed its side or the socket failed.
  bool peer_done_ = false;
};

}  // namespace

asio::awaitable<Response> answer(const Router& router, Request request) {
  try {
    auto task = router.handle(std::move(request));
    co_return co_await std::move(task);
  } catch (const std::exception&) {
    common::log::target(kLogTarget).error("a request handler threw an exception");
  } catch (...) {
    common::log::target(kLogTarget).error("a request handler threw a non-standard exception");
  }
  co_return Response::empty(500);
}

bool forwardable(const Header& header) {
  if (same_name(header.name, "content-length") || same_name(header.name, "transfer-encoding") ||
      same_name(header.name, "connection") || header.name.empty()) {
    return false;
  }
  auto splits = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  return !splits(header.name) && !splits(header.value);
}

template <class Socket>
asio::awaitable<void> serve_http1(Socket& socket, beast::flat_buffer& buffer, const Router& router,
                                  const ServerOptions& options) {
  Http1Connection<Socket> connection(socket, buffer, router, options);
  co_await connection.run();
}

template asio::awaitable<void> serve_http1<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                  beast::flat_buffer&,
                                                                  const Router&,
                                                                  const ServerOptions&);
template asio::awaitable<void> serve_http1<asio::local::stream_protocol::socket>(
    asio::local::stream_protocol::socket&, beast::flat_buffer&, const Router&,
    const ServerOptions&);

}  // namespace http::detail
