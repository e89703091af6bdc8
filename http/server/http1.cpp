#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "common/log.hpp"
#include "common/write_now.hpp"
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

// One coroutine serves the requests of a connection in turn. Everything it owns is touched only
// from the connection's executor (a strand, or a single-threaded context), so the watcher and
// the watchdog below need no locks.
template <class Socket>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Socket>> {
 public:
  Http1Connection(Socket& socket, beast::flat_buffer& buffer, const Router& router,
                  const ServerOptions& options)
      : socket_(socket),
        buffer_(buffer),
        router_(router),
        options_(options),
        timer_(socket.get_executor(), Clock::time_point::max()),
        watch_ended_(socket.get_executor()) {}

  asio::awaitable<void> run() {
    // Answers are written straight away and only wait for the socket when it is full.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    auto serving = serve_requests();
    auto guarding = watchdog();
    auto both = std::move(serving) || std::move(guarding);
    co_await std::move(both);
    auto stopping = stop_watching();
    co_await std::move(stopping);
    ended_ = true;
  }

 private:
  void set_deadline(std::chrono::milliseconds allowed) {
    deadline_ = Clock::now() + allowed;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
  }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  // Closes the socket once the deadline passes. The timer never sleeps longer than the shortest
  // time-out, so a deadline set for a request or an idle wait never has to move it.
  asio::awaitable<void> watchdog() {
    const auto shortest = std::min(options_.request_timeout, options_.idle_timeout);
    for (;;) {
      co_await timer_.async_wait(kAwait);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      const auto now = Clock::now();
      if (deadline_ <= now) {
        error_code ignored;
        socket_.close(ignored);
        co_return;
      }
      timer_.expires_at(std::min(deadline_, now + shortest));
    }
  }

  // Feeds buffered bytes to the parser, reading more whenever it asks for them, until `done`.
  template <class Done>
  asio::awaitable<error_code> parse(RequestParser& parser, Done done) {
    while (!done()) {
      if (buffer_.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && used > 0) continue;
        if (ec && ec != bhttp::error::need_more) co_return ec;
      }
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
      // A request cut short by the end of the stream is no malformed one: it is dropped quietly.
      if (ec == asio::error::eof) co_return bhttp::error::end_of_stream;
      if (ec) co_return ec;
      buffer_.commit(n);
    }
    co_return error_code{};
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
      auto reading_head = parse(parser, [&parser] { return parser.is_header_done(); });
      const error_code head_ec = co_await std::move(reading_head);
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
          const auto interim = asio::buffer(go_on);
          auto writing = common::write_now(socket_, interim);
          if (co_await std::move(writing)) co_return;
        }
        auto reading_body = parse(parser, [&parser] { return parser.is_done(); });
        const error_code body_ec = co_await std::move(reading_body);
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
      const bool reusable = co_await std::move(answering);
      auto stopping = stop_watching();
      co_await std::move(stopping);
      if (closed->cancelled()) co_return;
      if (!reusable) {
        co_await linger();
        co_return;
      }
    }
  }

  // The client-gone watcher reads on while an answer is being made, so that the end of the
  // stream raises the request's closed signal; bytes of pipelined requests are kept for later.
  // Most answers are made without waiting, and those never start it: it is started from the
  // executor's queue, which runs it only once the handler has let the connection wait.
  void watch_if_waiting() {
    in_handler_ = true;
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), turn = ++turn_] {
      if (self->in_handler_ && self->turn_ == turn) self->watch();
    });
  }

  void watch() {
    if (watching_ || ended_ || peer_done_ || buffer_.size() > options_.header_limit) return;
    watching_ = true;
    stop_requested_ = false;
    read_for_watch();
  }

  void read_for_watch() {
    auto on_read = [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->watched(ec, n);
    };
    socket_.async_read_some(buffer_.prepare(kReadSize),
                            asio::bind_cancellation_slot(stop_watch_.slot(), std::move(on_read)));
  }

  void watched(error_code ec, std::size_t n) {
    // What came with the cancellation still counts: bytes belong to the next request, and the
    // end of the stream is not reported a second time.
    if (!ec) buffer_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
      peer_done_ = true;
      if (!stop_requested_) closed_->cancel();
    }
    if (ec || stop_requested_ || buffer_.size() > options_.header_limit) {
      watching_ = false;
      watch_ended_.notify();
      return;
    }
    read_for_watch();
  }

  asio::awaitable<void> stop_watching() {
    in_handler_ = false;
    if (!watching_) co_return;
    stop_requested_ = true;
    stop_watch_.emit(asio::cancellation_type::terminal);
    while (watching_) {
      auto waiting = watch_ended_.wait();
      co_await std::move(waiting);
    }
  }

  // Returns whether the connection can carry another request.
  asio::awaitable<bool> respond(Request request, bool head_only, unsigned version,
                                bool keep_alive) {
    const auto closed = closed_;
    watch_if_waiting();
    auto task = answer(router_, std::move(request));
    Response res = co_await std::move(task);
    in_handler_ = false;
    if (res.stream) {
      watch();
      auto stream = std::move(res.stream);
      auto guard = std::make_shared<AbandonOnce>(stream);
      closed->on_cancel([guard] { guard->abandon(); });
      if (version < 11) keep_alive = false;
      const Framing framing = version >= 11 ? Framing::Chunked : Framing::Close;
      put_head(out_, res, framing, 0, version, keep_alive);
      if (head_only) {
        guard->abandon();
        const auto head = asio::buffer(out_);
        if (!co_await send(head)) co_return false;
        co_return keep_alive;
      }
      // Each write carries what is known by then: the head with a first piece that is there
      // already, and the last piece with the end of the body when the stream is known to end,
      // so that a short stream goes out in as few writes (and wakes its reader as rarely) as it
      // can. The head goes out alone when the first piece is not there yet.
      const auto last_chunk = asio::buffer("0\r\n\r\n", 5);
      bool head_sent = false;
      bool end_sent = false;
      std::optional<std::string> piece = stream->ready();
      for (;;) {
        if (!piece) {
          if (!head_sent) {
            const auto head = asio::buffer(out_);
            if (!co_await send(head)) co_return false;
            head_sent = true;
          }
          piece = co_await stream->next();
          if (closed->cancelled()) co_return false;
          if (!piece) break;
        }
        if (piece->empty()) {
          piece.reset();
          continue;
        }
        const bool last = framing == Framing::Chunked && stream->ends_now();
        char size_line[24];
        int len = 0;
        std::array<asio::const_buffer, 5> parts{};
        std::size_t n = 0;
        if (!head_sent) parts[n++] = asio::buffer(out_);
        if (framing == Framing::Chunked) {
          len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
          parts[n++] = asio::buffer(size_line, static_cast<std::size_t>(len));
          parts[n++] = asio::buffer(*piece);
          parts[n++] = asio::buffer(kCrlf.data(), kCrlf.size());
          if (last) parts[n++] = last_chunk;
        } else {
          parts[n++] = asio::buffer(*piece);
        }
        const auto pieces = std::span<const asio::const_buffer>(parts.data(), n);
        if (!co_await send(pieces)) co_return false;
        head_sent = true;
        end_sent = last;
        piece.reset();
      }
      // (The head is out by now: the loop ends only after waiting for a piece, which it does
      // only once the head is sent.)
      guard->finish();
      if (framing == Framing::Chunked && !end_sent) {
        if (!co_await send(last_chunk)) co_return false;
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
    auto writing = common::write_now(socket_, buffers);
    if (co_await std::move(writing)) {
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
    auto writing = common::write_now(socket_, whole);
    if (!co_await std::move(writing)) co_await linger();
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
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string out_;
  // The signal of the request being answered.
  std::shared_ptr<common::CancelSignal> closed_;
  // The peer closed its side or the socket failed.
  bool peer_done_ = false;
  // The serving coroutine is inside a handler; `turn_` tells one request from the next.
  bool in_handler_ = false;
  std::uint64_t turn_ = 0;
  bool watching_ = false;
  bool stop_requested_ = false;
  bool ended_ = false;
  asio::cancellation_signal stop_watch_;
  Event watch_ended_;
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
  auto connection = std::make_shared<Http1Connection<Socket>>(socket, buffer, router, options);
  co_await connection->run();
}

template asio::awaitable<void> serve_http1<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                  beast::flat_buffer&,
                                                                  const Router&,
                                                                  const ServerOptions&);
template asio::awaitable<void> serve_http1<asio::local::stream_protocol::socket>(
    asio::local::stream_protocol::socket&, beast::flat_buffer&, const Router&,
    const ServerOptions&);

}  // namespace http::detail
