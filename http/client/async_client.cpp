// Exchanges that wait on the I/O threads instead of holding a thread each: HTTP/1.1 on the
// io_context's own sockets, TLS through OpenSSL for https, answers read by Beast's parser. The
// requests carry the bytes the blocking client sends, and failures read in its words, so that a
// caller sees one client whichever way it waits.
//
// One service per io_context keeps the idle connections, shared by every exchange that asks for
// reuse, and watches the deadlines of the exchanges under way with one timer: an exchange past
// its deadline has its socket shut down, which ends whatever it waits for, on whichever thread it
// waits. No exchange arms or cancels a timer of its own, since each cancel wakes another thread.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/text.hpp"
#include "common/write_now.hpp"
#include "http/client/curl_client.hpp"
#include "http/client/url.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Result = std::expected<ClientResponse, ClientFailure>;
using boost::system::error_code;

constexpr std::size_t kMaxKept = 32;
// A kept connection idle for longer is closed rather than reused: by then the server has most
// likely dropped it.
constexpr auto kMaxIdle = std::chrono::seconds(118);
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// Room for an answer's bytes in each read: the parser reads no more than the buffer's free
// capacity (at least 512 bytes), so a buffer left small turns a 30 kB answer into 60 reads.
constexpr std::size_t kReadBuffer = 64 * 1024;

ClientFailure failure(std::string description) { return ClientFailure{std::move(description)}; }

// Where a URL leads, and what the request line and Host header say of it.
struct Target {
  bool tls = false;
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string host_header;  // the port only when it is not the scheme's own
  std::string path;         // path and query
  std::string origin;       // scheme, host and port: which kept connections may carry it
};

std::expected<Target, ClientFailure> parse_target(std::string_view url) {
  // Blanks and control characters would end the request line early.
  const bool unprintable = std::any_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  const auto parsed = unprintable ? std::nullopt : parse_url(url);
  if (!parsed) {
    const auto sep = url.find("://");
    const std::string scheme(url.substr(0, sep));
    const std::string lower = common::ascii_lower(scheme);
    if (sep != std::string_view::npos && !unprintable && lower != "http" && lower != "https")
      return std::unexpected(
          failure("Protocol \"" + scheme + "\" not supported or disabled in libcurl"));
    return std::unexpected(failure("URL using bad/illegal format or missing URL"));
  }
  Target t;
  t.tls = parsed->scheme == "https";
  const std::uint16_t default_port = t.tls ? 443 : 80;
  const std::uint16_t port = parsed->port.value_or(default_port);
  t.host = parsed->host;
  t.port = port;
  Url shown = *parsed;
  if (port == default_port) shown.port.reset();
  t.host_header = shown.authority();
  t.path = parsed->query ? parsed->path + "?" + *parsed->query : parsed->path;
  shown.port = port;
  t.origin = parsed->scheme + "://" + shown.authority();
  return t;
}

// The target of a URL, from the last few this thread sent to: a process sends to a handful of
// URLs over and over. Shared, so that an exchange waiting on one keeps it when it is evicted.
std::expected<std::shared_ptr<const Target>, ClientFailure> target_of(const std::string& url) {
  struct Entry {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  constexpr std::size_t kKept = 8;
  thread_local std::array<Entry, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Entry& e : kept) {
    if (e.target && e.url == url) return e.target;
  }
  auto parsed = parse_target(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Entry& e = kept[next++ % kKept];
  e.url = url;
  e.target = std::make_shared<const Target>(std::move(*parsed));
  return e.target;
}

// Text that would end its line of the request early, or carry a second line.
bool breaks_line(std::string_view s) {
  // A search per character sought: find_first_of would call memchr once for every byte of s,
  // and a signed request's headers run to a kilobyte.
  if (s.empty()) return false;
  for (const char c : {'\r', '\n', '\0'}) {
    if (std::memchr(s.data(), c, s.size()) != nullptr) return true;
  }
  return false;
}

bool well_formed(const ClientRequest& r) {
  if (r.method.empty() || breaks_line(r.method) || r.method.find(' ') != std::string::npos)
    return false;
  return std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return h.first.empty() || breaks_line(h.first) || breaks_line(h.second);
  });
}

bool sends_body(const ClientRequest& r) { return r.method != "GET" && r.method != "HEAD"; }

// The request line and headers, in the order and form of the blocking client's.
std::string request_head(const ClientRequest& r, const Target& t) {
  // Which of the headers the client adds the request already has, and the room the head needs
  // (a signed request's headers run past any fixed guess), in one pass.
  bool host = false, accept = false, length = false, type = false;
  std::size_t room = r.method.size() + t.path.size() + t.host_header.size() + 160;
  for (const auto& [name, value] : r.headers) {
    host = host || common::ascii_iequals(name, "host");
    accept = accept || common::ascii_iequals(name, "accept");
    length = length || common::ascii_iequals(name, "content-length");
    type = type || common::ascii_iequals(name, "content-type");
    room += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(room);
  head.append(r.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!host) head.append("Host: ").append(t.host_header).append("\r\n");
  if (!accept) head.append("Accept: */*\r\n");
  for (const auto& [name, value] : r.headers) {
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (sends_body(r)) {
    if (!length)
      head.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    if (!type) head.append("Content-Type: application/x-www-form-urlencoded\r\n");
  }
  head.append("\r\n");
  return head;
}

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) { buffer.reserve(kReadBuffer); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // over `socket`, for https
  beast::flat_buffer buffer;
  std::array<std::byte, 1024> field_room;  // for the header fields of the answer being read
  std::string origin;
  Clock::time_point idle_since;
  // While an exchange runs on it: its deadline, and the descriptor the sweeper may shut down.
  Clock::time_point deadline;
  int watched_fd = -1;
  std::size_t watch_slot = 0;
  std::atomic<bool> expired{false};
};

class ClientService final : public asio::execution_context::service {
 public:
  using key_type = ClientService;
  static inline asio::execution_context::id id;

  explicit ClientService(asio::execution_context& context)
      : service(context), io_(static_cast<asio::io_context&>(context)), timer_(io_) {}

  asio::io_context& io() { return io_; }

  // The most recently kept live connection to `origin`, if any.
  std::unique_ptr<Connection> take(const std::string& origin) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if ((*it)->origin != origin) continue;
        std::unique_ptr<Connection> c = std::move(*it);
        it = idle_.erase(it);
        if (now - c->idle_since < kMaxIdle && alive(*c)) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;  // the dead ones close here, outside the lock
  }

  void keep(std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> oldest;
    c->idle_since = Clock::now();
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    if (idle_.size() >= kMaxKept) {
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(c));
  }

  // Shuts down `c`'s socket once `deadline` passes, until `unwatch`.
  void watch(Connection& c, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    c.deadline = deadline;
    c.watched_fd = c.socket.native_handle();
    c.watch_slot = watched_.size();
    watched_.push_back(&c);
    if (Clock::now() >= deadline) {
      expire(c);
    } else if (!timer_waiting_ || deadline < timer_at_) {
      arm(deadline);
    }
  }

  void unwatch(Connection& c) {
    std::lock_guard lock(mutex_);
    if (c.watched_fd < 0) return;
    Connection* last = watched_.back();
    watched_[c.watch_slot] = last;
    last->watch_slot = c.watch_slot;
    watched_.pop_back();
    c.watched_fd = -1;
  }

  // The context of every TLS connection: the system's certificate authorities, peers verified.
  std::expected<ssl::context*, ClientFailure> tls_context() {
    std::call_once(tls_once_, [this] {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) return;
      ctx->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      tls_ = std::move(ctx);
    });
    if (!tls_) return std::unexpected(failure("error setting certificate verify locations"));
    return tls_.get();
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      idle.swap(idle_);
    }
    error_code ec;
    timer_.cancel(ec);
  }

  // A kept connection the server has not closed. Bytes waiting on an idle plain connection mean
  // it is out of step; on a TLS connection they may be the server's session tickets.
  static bool alive(Connection& c) {
    char byte = 0;
    const auto n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return n > 0 && c.tls != nullptr;
  }

  void expire(Connection& c) {
    c.expired = true;
    ::shutdown(c.watched_fd, SHUT_RDWR);
  }

  // The wait is not work of the io_context: an io_context whose exchanges have all ended runs
  // out of work at once, not when the last deadline would have passed. The executor is told
  // the wait's work is finished as soon as it starts, and started again as its handler runs,
  // just before the scheduler counts the handler's work as done.
  void arm(Clock::time_point at) {
    timer_waiting_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](error_code ec) {
      io_.get_executor().on_work_started();
      if (ec == asio::error::operation_aborted) return;  // moved earlier, or shutting down
      sweep();
    });
    io_.get_executor().on_work_finished();
  }

  void sweep() {
    std::lock_guard lock(mutex_);
    timer_waiting_ = false;
    if (shut_down_) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Connection* c : watched_) {
      if (c->expired) continue;
      if (c->deadline <= now) {
        expire(*c);
      } else if (!next || c->deadline < *next) {
        next = c->deadline;
      }
    }
    if (next) arm(*next);
  }

  asio::io_context& io_;
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently kept last
  std::vector<Connection*> watched_;
  asio::steady_timer timer_;
  bool timer_waiting_ = false;
  Clock::time_point timer_at_;
  std::once_flag tls_once_;
  std::unique_ptr<ssl::context> tls_;
};

// Watches a connection for as long as one step of an exchange runs on it.
class Watch {
 public:
  Watch(ClientService& service, Connection& c, Clock::time_point deadline)
      : service_(service), c_(c) {
    service.watch(c, deadline);
  }
  ~Watch() { service_.unwatch(c_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  ClientService& service_;
  Connection& c_;
};

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

ClientFailure timed_out(Clock::time_point start, bool connected, std::size_t received) {
  if (!connected)
    return failure("Connection timed out after " + std::to_string(elapsed_ms(start)) +
                   " milliseconds");
  return failure("Operation timed out after " + std::to_string(elapsed_ms(start)) +
                 " milliseconds with " + std::to_string(received) + " bytes received");
}

// Why a TLS handshake failed, in the words the blocking client uses for the common causes.
ClientFailure tls_failure(ssl::stream<tcp::socket&>& tls, const Target& t, const error_code& ec) {
  const long verify = SSL_get_verify_result(tls.native_handle());
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return failure("SSL: no alternative certificate subject name matches target host name '" +
                   t.host + "'");
  if (verify != X509_V_OK)
    return failure(std::string("SSL certificate problem: ") +
                   X509_verify_cert_error_string(verify));
  return failure("SSL connect error: " + ec.message());
}

// A new connection to `t`: its name resolved, connected, and for https its TLS handshake done.
asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientFailure>> open_connection(
    ClientService& service, const Target& t, Clock::time_point start, Clock::time_point deadline) {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (const auto address = asio::ip::make_address(t.host, ec); !ec) {
    endpoints.emplace_back(address, t.port);
  } else {
    // A name lookup is not cut short by the deadline; the exchange fails once it answers late.
    tcp::resolver resolver(service.io());
    const auto found = co_await resolver.async_resolve(
        t.host, std::to_string(t.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || found.empty())
      co_return std::unexpected(failure("Could not resolve host: " + t.host));
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  if (Clock::now() >= deadline) co_return std::unexpected(timed_out(start, false, 0));

  auto c = std::make_unique<Connection>(service.io());
  c->origin = t.origin;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    c->socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    {
      Watch watch(service, *c, deadline);
      if (!c->expired)
        co_await c->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c->expired) co_return std::unexpected(timed_out(start, false, 0));
    if (!ec) {
      connected = true;
      break;
    }
    error_code ignored;
    c->socket.close(ignored);
  }
  if (!connected)
    co_return std::unexpected(
        failure("Failed to connect to " + t.host + " port " + std::to_string(t.port) + " after " +
                std::to_string(elapsed_ms(start)) + " ms: Couldn't connect to server"));
  c->socket.set_option(tcp::no_delay(true), ec);
  // Requests are written straight away when the socket takes them (see `converse`).
  c->socket.non_blocking(true, ec);

  if (t.tls) {
    auto context = service.tls_context();
    if (!context) co_return std::unexpected(context.error());
    c->tls = std::make_unique<ssl::stream<tcp::socket&>>(c->socket, **context);
    // The peer's certificate must name the host: OpenSSL checks it during the handshake and
    // reports a mismatch as the verification result.
    SSL* ssl = c->tls->native_handle();
    if (asio::ip::make_address(t.host, ec); !ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, t.host.c_str());
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
    }
    {
      Watch watch(service, *c, deadline);
      if (!c->expired)
        co_await c->tls->async_handshake(ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c->expired) co_return std::unexpected(timed_out(start, true, 0));
    if (ec) co_return std::unexpected(tls_failure(*c->tls, t, ec));
  }
  co_return c;
}

bool ended_quietly(const error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::partial_message;
}

struct Outcome {
  Result result;
  bool keep = false;
};

// One request and its answer on `stream`, an open connection.
template <class Stream>
asio::awaitable<Outcome> converse(Stream& stream, Connection& c, const ClientRequest& request,
                                  const Target& t, bool reused, Clock::time_point start) {
  error_code ec;
  const std::string head = request_head(request, t);
  const std::array<asio::const_buffer, 2> out{
      asio::buffer(head), sends_body(request) ? asio::buffer(request.body) : asio::const_buffer{}};
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    ec = co_await common::write_now(stream, out);  // the socket was made non-blocking
  } else {
    co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  // A kept connection that ended under the request: it went out once and is not sent again.
  const auto ended_unanswered = [&] {
    ClientFailure f = failure("Empty reply from server");
    f.kept_connection_ended = true;
    return f;
  };
  if (c.expired) co_return Outcome{std::unexpected(timed_out(start, true, 0))};
  if (ec) {
    if (reused) co_return Outcome{std::unexpected(ended_unanswered())};
    co_return Outcome{std::unexpected(failure("Send failure: " + ec.message()))};
  }

  // The answer's header fields are copied out as soon as they are read: they live in the
  // connection's room for them rather than in an allocation each.
  std::pmr::monotonic_buffer_resource fields_arena(c.field_room.data(), c.field_room.size());
  using FieldAllocator = std::pmr::polymorphic_allocator<char>;
  for (;;) {
    beast::http::response_parser<beast::http::string_body, FieldAllocator> parser(
        std::piecewise_construct, std::make_tuple(),
        std::make_tuple(FieldAllocator(&fields_arena)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (request.method == "HEAD") parser.skip(true);
    co_await beast::http::async_read(stream, c.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && parser.get().result_int() >= 100 && parser.get().result_int() < 200 &&
        parser.get().result_int() != 101)
      continue;  // an interim answer; the final one follows
    if (parser.is_header_done()) {
      auto& message = parser.get();
      ClientResponse response;
      response.status = static_cast<std::uint16_t>(message.result_int());
      response.headers.reserve(
          static_cast<std::size_t>(std::distance(message.begin(), message.end())));
      for (const auto& field : message)
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      response.body = std::move(message.body());
      // A failure after the head still answers with the body read so far, as a time-out does.
      const bool keep = !ec && !c.expired && message.keep_alive() && c.buffer.size() == 0;
      co_return Outcome{std::move(response), keep};
    }
    if (c.expired) co_return Outcome{std::unexpected(timed_out(start, true, 0))};
    if (ended_quietly(ec) && !parser.got_some()) {
      if (reused) co_return Outcome{std::unexpected(ended_unanswered())};
      if (ec == asio::error::connection_reset)
        co_return Outcome{std::unexpected(failure("Recv failure: Connection reset by peer"))};
      co_return Outcome{std::unexpected(failure("Empty reply from server"))};
    }
    if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category())
      co_return Outcome{std::unexpected(failure("Weird server reply"))};
    co_return Outcome{std::unexpected(failure("Recv failure: " + ec.message()))};
  }
}

}  // namespace

asio::awaitable<std::expected<ClientResponse, ClientFailure>> async_perform(ClientRequest request) {
  const auto start = Clock::now();
  const auto deadline = start + request.timeout;
  const auto found = target_of(request.url);
  if (!found) co_return std::unexpected(found.error());
  const std::shared_ptr<const Target> target = *found;
  if (!well_formed(request))
    co_return std::unexpected(failure("the request's method or a header would break its line"));
  const auto executor = co_await asio::this_coro::executor;
  // The process's executors all belong to an io_context (see the header).
  auto& service = asio::use_service<ClientService>(asio::query(executor, asio::execution::context));

  std::unique_ptr<Connection> c;
  if (request.reuse_connection && !request.fresh_connection) c = service.take(target->origin);
  const bool reused = c != nullptr;
  if (!c) {
    auto opened = co_await open_connection(service, *target, start, deadline);
    if (!opened) co_return std::unexpected(opened.error());
    c = std::move(*opened);
  }
  Outcome outcome;
  {
    Watch watch(service, *c, deadline);
    if (c->tls) {
      outcome = co_await converse(*c->tls, *c, request, *target, reused, start);
    } else {
      outcome = co_await converse(c->socket, *c, request, *target, reused, start);
    }
  }
  if (outcome.keep && request.reuse_connection) service.keep(std::move(c));
  co_return std::move(outcome.result);
}

}  // namespace http
