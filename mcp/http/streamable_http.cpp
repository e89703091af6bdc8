#include "mcp/http/streamable_http.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "mcp/http/sse.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"
#include "mcp/session.hpp"

namespace mcp {

namespace json = common::json;
using Clock = std::chrono::steady_clock;

namespace {

// The header disagrees with the body, or a header the newest revision requires is missing.
constexpr int kHeaderMismatch = -32020;
// What a stateless POST without a version header speaks: the first revision of this transport.
constexpr std::string_view kDefaultHttpVersion = "2025-03-26";

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kMethodHeader = "Mcp-Method";
constexpr std::string_view kNameHeader = "Mcp-Name";

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> header_value(const http::Request& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  return trim_ows(*v);
}

// The host name of a Host header: without its port, and without the brackets of an IPv6
// literal.
std::string host_name(std::string_view host) {
  host = trim_ows(host);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos) return common::ascii_lower(host.substr(1, close - 1));
    return common::ascii_lower(host);
  }
  const auto colon = host.find(':');
  // More than one colon without brackets: an IPv6 literal with no port.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    host = host.substr(0, colon);
  return common::ascii_lower(host);
}

// Header text quoted in a JSON answer: the writer copies bytes as they are, and a header may
// hold bytes that are not UTF-8, which would make the whole answer unreadable.
std::string shown(std::string_view header) { return common::utf8_lossy(header); }

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

http::Response text(unsigned status, std::string body) {
  return http::Response::with_body(status, std::string(kPlainText), std::move(body));
}

http::Response json_answer(unsigned status, std::string body) {
  return http::Response::with_body(status, std::string(kJson), std::move(body));
}

std::string supported_list() {
  std::string out;
  for (auto v : kSupportedVersions) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// A header value as the client meant it: trimmed, and decoded from the base64 form that
// carries text outside printable ASCII. None when the encoded form is broken.
std::optional<std::string> header_text(std::string_view raw) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  raw = trim_ows(raw);
  if (raw.size() >= kOpen.size() + kClose.size() && raw.starts_with(kOpen) &&
      raw.ends_with(kClose)) {
    auto decoded = common::base64_decode(raw.substr(kOpen.size(), raw.size() - kOpen.size() - 2));
    if (!decoded || !common::is_valid_utf8(*decoded)) return std::nullopt;
    return decoded;
  }
  return std::string(raw);
}

std::optional<json::Element> member(const json::Object& obj, std::string_view key) {
  json::Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
  return e;
}

std::optional<json::Object> meta_of(const Incoming& in) {
  if (!in.params) return std::nullopt;
  auto meta = member(*in.params, "_meta");
  json::Object o;
  if (!meta || meta->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return o;
}

// The envelope of a modern request is well formed (what the connection itself checks first).
bool envelope_valid(const json::Object& meta) {
  auto version = member(meta, kMetaProtocolVersion);
  if (!version || !version->is_string()) return false;
  auto caps = member(meta, kMetaClientCapabilities);
  if (!caps || !caps->is_object()) return false;
  auto info = member(meta, kMetaClientInfo);
  return !info || info->is_object();
}

std::optional<int> error_code_of(std::string_view reply) {
  auto doc = json::Document::parse(reply);
  if (!doc) return std::nullopt;
  std::int64_t code = 0;
  if (doc->root()["error"]["code"].get_int64().get(code) != simdjson::SUCCESS) return std::nullopt;
  return static_cast<int>(code);
}

HttpRequestHead head_of(const http::Request& r) {
  HttpRequestHead head;
  head.method = r.method;
  head.target = r.target;
  head.headers.reserve(r.headers.size());
  for (const auto& h : r.headers) head.headers.emplace_back(h.name, h.value);
  return head;
}

std::optional<std::string> new_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return common::hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// The body of an event stream. The producer queues pieces without waiting; the reader (the
// HTTP server) takes them one by one, and gets a keep-alive comment whenever nothing came for
// the keep-alive interval.
class EventStream final : public http::BodyStream {
 public:
  EventStream(const asio::any_io_executor& ex, std::chrono::milliseconds keep_alive,
              std::size_t capacity, std::optional<std::string> prelude)
      : timer_(ex),
        wake_(std::make_shared<Wake>(ex, 1)),
        keep_alive_(keep_alive),
        capacity_(std::max<std::size_t>(capacity, 1)),
        prelude_(std::move(prelude)) {}

  // Runs once when the stream ends before its producer finished it: the reader went away, fell
  // `capacity` pieces behind, or the stream was closed.
  void on_lost(std::function<void()> lost) {
    std::lock_guard lock(mutex_);
    lost_ = std::move(lost);
  }

  // Queues a piece; false once the stream has ended.
  bool push(std::string piece) {
    std::function<void()> lost;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || finishing_) return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(piece));
      } else {
        end_locked(lost);
      }
    }
    wake();
    if (lost) {
      lost();
      return false;
    }
    return true;
  }

  // Ends the stream once the reader has taken what is queued.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake();
  }

  // Ends the stream at once; what is queued is dropped.
  void close() {
    std::function<void()> lost;
    {
      std::lock_guard lock(mutex_);
      end_locked(lost);
    }
    wake();
    if (lost) lost();
  }

  void abandon() override { close(); }

  std::optional<std::string> ready() override {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    return take_locked();
  }

  bool ends_now() override {
    std::lock_guard lock(mutex_);
    return ended_ || (finishing_ && !prelude_ && queue_.empty());
  }

  asio::awaitable<std::optional<std::string>> next() override {
    auto deadline = Clock::now() + keep_alive_;
    for (;;) {
      std::optional<std::string> piece;
      bool over = false;
      {
        std::lock_guard lock(mutex_);
        if (ended_) {
          over = true;
        } else {
          piece = take_locked();
          if (!piece && finishing_) {
            ended_ = true;
            over = true;
          }
        }
      }
      if (over) co_return std::nullopt;
      if (piece) co_return piece;
      if (keep_alive_.count() > 0) {
        if (Clock::now() >= deadline) co_return std::string(sse::kKeepAlive);
        timer_.expires_at(deadline);
        timer_.async_wait([wake = wake_](boost::system::error_code ec) {
          if (!ec) wake->try_send(boost::system::error_code{});
        });
      }
      auto [ec] = co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      // A wake left over from this cancelled wait only costs one more look at the queue.
      timer_.cancel();
    }
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void end_locked(std::function<void()>& lost) {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    prelude_.reset();
    if (!finishing_) lost = std::move(lost_);
    lost_ = nullptr;
  }
  void wake() { wake_->try_send(boost::system::error_code{}); }

  // The piece to send next, if one is there: the prelude, then the queue in order.
  std::optional<std::string> take_locked() {
    std::optional<std::string> piece;
    if (prelude_) {
      piece = std::move(*prelude_);
      prelude_.reset();
    } else if (!queue_.empty()) {
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    return piece;
  }

  asio::steady_timer timer_;  // used by `next` only, which the reader never runs twice at once
  std::shared_ptr<Wake> wake_;
  const std::chrono::milliseconds keep_alive_;
  const std::size_t capacity_;

  std::mutex mutex_;
  std::optional<std::string> prelude_;
  std::deque<std::string> queue_;
  bool finishing_ = false;
  bool ended_ = false;
  std::function<void()> lost_;
};

// The peer of one request answered on its own event stream: its progress goes there.
class StreamPeer final : public Peer {
 public:
  explicit StreamPeer(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::expected<void, std::string>> send(std::string message) override {
    // The writer emits compact JSON; a line break would split the message across data lines.
    assert(message.find_first_of("\r\n") == std::string::npos);
    if (!stream_->push(sse::message_event(std::move(message))))
      co_return std::unexpected(std::string("the event stream is closed"));
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<EventStream> stream_;
};

// The peer of a request answered with one JSON body: there is nowhere to send progress, so it
// is dropped.
class DroppingPeer final : public Peer {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

// What a connection's own peer is: never used, since each request gets the peer of its answer.
class NoPeer final : public Peer {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::string) override {
    co_return std::unexpected(std::string("no stream for this message"));
  }
};

}  // namespace

class SessionManager {
 public:
  struct Entry {
    std::shared_ptr<Session> session;
    // The rest is guarded by the manager's lock.
    std::size_t busy = 0;  // requests running and streams open
    Clock::time_point idle_since;
    std::shared_ptr<EventStream> standalone;
    bool ended = false;
  };
  enum class Opened { Yes, Busy, Gone };

  explicit SessionManager(SessionManagerOptions options) : options_(options) {}

  const SessionManagerOptions& options() const { return options_; }

  // Holds a new session; none when no id could be drawn.
  std::optional<std::string> add(std::shared_ptr<Session> session) {
    auto id = new_session_id();
    if (!id) return std::nullopt;
    auto entry = std::make_shared<Entry>();
    entry->session = std::move(session);
    const auto now = Clock::now();
    entry->idle_since = now;
    std::lock_guard lock(mutex_);
    // Sessions only ever come in here, so sweeping here bounds what expired ones hold.
    std::erase_if(sessions_, [&](const auto& kv) {
      if (!expired(*kv.second, now)) return false;
      kv.second->ended = true;
      return true;
    });
    sessions_.emplace(*id, std::move(entry));
    return id;
  }

  // The session, marked busy until `release`; none when unknown, ended or expired.
  std::shared_ptr<Entry> acquire(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return nullptr;
    if (expired(*found->second, Clock::now())) {
      found->second->ended = true;
      sessions_.erase(found);
      return nullptr;
    }
    ++found->second->busy;
    return found->second;
  }

  void release(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (--entry->busy == 0) entry->idle_since = Clock::now();
  }

  // Ends a session; false when it was not held.
  bool remove(std::string_view id) {
    std::shared_ptr<EventStream> stream;
    {
      std::lock_guard lock(mutex_);
      const auto found = sessions_.find(id);
      if (found == sessions_.end()) return false;
      found->second->ended = true;
      stream = std::move(found->second->standalone);
      sessions_.erase(found);
    }
    if (stream) stream->close();
    return true;
  }

  // Makes `stream` the session's standalone stream; the session stays busy until it closes.
  Opened open_stream(const std::shared_ptr<Entry>& entry, std::shared_ptr<EventStream> stream) {
    std::lock_guard lock(mutex_);
    if (entry->ended) return Opened::Gone;
    if (entry->standalone) return Opened::Busy;
    entry->standalone = std::move(stream);
    return Opened::Yes;
  }

  void close_stream(const std::shared_ptr<Entry>& entry, const EventStream* stream) {
    std::lock_guard lock(mutex_);
    if (entry->standalone.get() != stream) return;
    entry->standalone.reset();
    if (--entry->busy == 0) entry->idle_since = Clock::now();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  bool expired(const Entry& e, Clock::time_point now) const {
    return e.busy == 0 && now - e.idle_since >= options_.idle_timeout;
  }

  const SessionManagerOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> sessions_;
};

std::shared_ptr<SessionManager> make_session_manager(SessionManagerOptions options) {
  return std::make_shared<SessionManager>(options);
}

std::size_t session_count(const SessionManager& sessions) { return sessions.size(); }

namespace {

// Keeps a session busy while one of its requests runs.
class Lease {
 public:
  Lease(std::shared_ptr<SessionManager> manager, std::shared_ptr<SessionManager::Entry> entry)
      : manager_(std::move(manager)), entry_(std::move(entry)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { manager_->release(entry_); }

 private:
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<SessionManager::Entry> entry_;
};

// How one message is answered.
struct Route {
  std::shared_ptr<Session> session;
  std::shared_ptr<Lease> lease;           // held while a request of a session runs
  std::optional<std::string> session_id;  // echoed on the answer
  bool modern = false;
  // Whether an envelope failure can still come from the connection (modern requests only).
  bool envelope_ok = true;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(HandlerFactory factory, std::shared_ptr<SessionManager> sessions,
          StreamableHttpConfig config)
      : factory_(std::move(factory)), sessions_(std::move(sessions)), config_(std::move(config)) {}

  asio::awaitable<http::Response> handle(http::Request request) {
    auto host = request.header("Host");
    if (!host) co_return text(400, "Bad Request: missing Host header");
    if (!config_.allowed_hosts.empty() && !listed(config_.allowed_hosts, host_name(*host)))
      co_return text(403, "Forbidden: Host header is not allowed");
    if (auto origin = header_value(request, "Origin");
        origin && !config_.allowed_origins.empty() && !listed(config_.allowed_origins, *origin))
      co_return text(403, "Forbidden: Origin header is not allowed");
    if (request.method == "POST") {
      auto posting = post(std::move(request));
      co_return co_await std::move(posting);
    }
    if (config_.stateful_mode && request.method == "GET") {
      auto opening = get(request);
      co_return co_await std::move(opening);
    }
    if (config_.stateful_mode && request.method == "DELETE") co_return end(request);
    http::Response r = text(405, "Method Not Allowed");
    r.set("Allow", config_.stateful_mode ? "GET, POST, DELETE" : "POST");
    co_return r;
  }

 private:
  std::shared_ptr<Session> fresh_session() const {
    auto handler = factory_();
    if (!handler) return nullptr;
    return std::make_shared<Session>(std::move(handler), std::make_shared<NoPeer>());
  }

  static http::Response internal_error() {
    return text(500, "Internal Server Error: no handler for the request");
  }

  static std::optional<http::Response> check_version_header(const http::Request& request) {
    auto version = header_value(request, kVersionHeader);
    if (!version || is_supported_version(*version)) return std::nullopt;
    return text(400, "Bad Request: Unsupported protocol version: " + std::string(*version) +
                         " (supported versions: " + supported_list() + ")");
  }

  static http::Response missing_session() {
    return text(400, "Bad Request: Mcp-Session-Id header is required");
  }
  static http::Response unknown_session() { return text(404, "Not Found: Session not found"); }

  asio::awaitable<http::Response> post(http::Request request) {
    const std::string accept = common::ascii_lower(request.header("Accept").value_or(""));
    if (accept.find("application/json") == std::string::npos ||
        accept.find("text/event-stream") == std::string::npos)
      co_return text(406,
                     "Not Acceptable: Client must accept both application/json and "
                     "text/event-stream");
    std::string_view media = request.header("Content-Type").value_or("");
    media = trim_ows(media.substr(0, media.find(';')));
    if (common::ascii_lower(media) != kJson)
      co_return text(415, "Unsupported Media Type: Content-Type must be application/json");
    if (request.body_too_large || request.body.size() > config_.body_limit)
      co_return text(413, "Payload Too Large: request body exceeds " +
                              std::to_string(config_.body_limit) + " bytes");

    auto decoded = decode_message(request.body);
    if (!decoded)
      co_return json_answer(400, encode_error(decoded.error().id, decoded.error().error));
    const Incoming& in = *decoded;
    auto meta = meta_of(in);
    const bool claim =
        in.kind != Incoming::Kind::Response && meta && member(*meta, kMetaProtocolVersion);
    if (claim) {
      auto serving = modern(std::move(request), in, *meta);
      co_return co_await std::move(serving);
    }

    auto header_version = header_value(request, kVersionHeader);
    const bool modern_header = header_version && is_modern_version(*header_version);
    if (modern_header && in.kind == Incoming::Kind::Notification)
      co_return http::Response::empty(202);
    if (modern_header && in.kind == Incoming::Kind::Request)
      co_return json_answer(
          400, encode_error(in.id,
                            ErrorData::invalid_params(
                                "missing `_meta` with `" + std::string(kMetaProtocolVersion) +
                                "` for a request of protocol revision " + shown(*header_version))));
    auto serving = legacy(std::move(request), in);
    co_return co_await std::move(serving);
  }

  asio::awaitable<http::Response> legacy(http::Request request, const Incoming& in) {
    Route route;
    const bool initialize = in.kind == Incoming::Kind::Request && in.method == "initialize";
    if (initialize) {
      // A new handshake is a new session, whatever session the client named.
      route.session = fresh_session();
      if (!route.session) co_return internal_error();
      auto head = head_of(request);
      Session::Step step = route.session->receive(request.body, std::move(head));
      if (config_.stateful_mode && route.session->established()) {
        route.session_id = sessions_->add(route.session);
        if (!route.session_id) co_return text(500, "Internal Server Error: no session id");
      }
      auto answering = answer(std::move(step), std::move(route), request);
      co_return co_await std::move(answering);
    }
    if (config_.stateful_mode) {
      auto sid = header_value(request, kSessionHeader);
      if (!sid) co_return missing_session();
      auto entry = sessions_->acquire(*sid);
      if (!entry) co_return unknown_session();
      route.lease = std::make_shared<Lease>(sessions_, entry);
      if (auto bad = check_version_header(request)) co_return std::move(*bad);
      route.session = entry->session;
      route.session_id = std::string(*sid);
    } else {
      if (auto bad = check_version_header(request)) co_return std::move(*bad);
      route.session = fresh_session();
      if (!route.session) co_return internal_error();
      // A POST standing alone stands for a client that already shook hands under the revision
      // its header names.
      const std::string version(
          header_value(request, kVersionHeader).value_or(kDefaultHttpVersion));
      if (in.kind == Incoming::Kind::Request) {
        route.session->receive(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                               R"({"protocolVersion":")" +
                               version + R"(","capabilities":{}}})");
      }
    }
    auto head = head_of(request);
    Session::Step step = route.session->receive(request.body, std::move(head));
    auto answering = answer(std::move(step), std::move(route), request);
    co_return co_await std::move(answering);
  }

  asio::awaitable<http::Response> modern(http::Request request, const Incoming& in,
                                         const json::Object& meta) {
    // Session headers mean nothing to this revision: they are ignored and never answered.
    Route route;
    route.modern = true;
    route.envelope_ok = envelope_valid(meta);
    auto mismatch = [&](std::string message) {
      ErrorData e{kHeaderMismatch, "Header mismatch: " + std::move(message), std::nullopt};
      return json_answer(400, encode_error(in.id, e));
    };
    if (in.kind == Incoming::Kind::Notification) co_return http::Response::empty(202);

    std::string_view body_version;
    if (route.envelope_ok) {
      const auto ignored = member(meta, kMetaProtocolVersion)->get_string().get(body_version);
      (void)ignored;
      auto header_version = header_value(request, kVersionHeader);
      if (header_version && *header_version != body_version)
        co_return mismatch(std::string(kVersionHeader) + " header '" + shown(*header_version) +
                           "' does not match the body's '" + std::string(body_version) + "'");
      std::optional<std::string> method_header;
      if (auto raw = request.header(kMethodHeader)) {
        method_header = header_text(*raw);
        if (!method_header)
          co_return mismatch(std::string(kMethodHeader) + " header is not valid base64 text");
        if (*method_header != in.method)
          co_return mismatch(std::string(kMethodHeader) + " header '" + shown(*method_header) +
                             "' does not match the body's '" + in.method + "'");
      }
      if (is_modern_version(body_version) && is_supported_version(body_version)) {
        if (!header_version)
          co_return mismatch("the " + std::string(kVersionHeader) + " header is required");
        if (!method_header)
          co_return mismatch("the " + std::string(kMethodHeader) + " header is required");
        if (auto problem = check_name_header(request, in)) co_return mismatch(std::move(*problem));
      }
    }
    route.session = fresh_session();
    if (!route.session) co_return internal_error();
    auto head = head_of(request);
    Session::Step step = route.session->receive(request.body, std::move(head));
    auto answering = answer(std::move(step), std::move(route), request);
    co_return co_await std::move(answering);
  }

  // The problem with `Mcp-Name`, for the methods whose body names a tool, prompt or resource.
  static std::optional<std::string> check_name_header(const http::Request& request,
                                                      const Incoming& in) {
    std::string_view key;
    if (in.method == "tools/call" || in.method == "prompts/get") key = "name";
    if (in.method == "resources/read") key = "uri";
    if (key.empty() || !in.params) return std::nullopt;
    auto value = member(*in.params, key);
    std::string_view body_name;
    // Without a name in the body there is nothing to mirror; the params check answers it.
    if (!value || value->get_string().get(body_name) != simdjson::SUCCESS) return std::nullopt;
    auto raw = request.header(kNameHeader);
    if (!raw) return "the " + std::string(kNameHeader) + " header is required";
    auto name = header_text(*raw);
    if (!name) return std::string(kNameHeader) + " header is not valid base64 text";
    if (*name != body_name)
      return std::string(kNameHeader) + " header '" + shown(*name) +
             "' does not match the body's '" + std::string(body_name) + "'";
    return std::nullopt;
  }

  // The status of a modern answer given at once: the errors of the envelope, version and
  // method checks are HTTP errors too, while what a handler answers travels with 200.
  static unsigned modern_status(const Route& route, std::string_view reply) {
    const auto code = error_code_of(reply);
    if (!code) return 200;
    if (!route.envelope_ok) return 400;
    if (*code == error_code::kUnsupportedProtocolVersion) return 400;
    if (*code == error_code::kMethodNotFound) return 404;
    return 200;
  }

  void stream_headers(http::Response& r, const Route& route) const {
    r.set("Content-Type", "text/event-stream");
    r.set("Cache-Control", "no-cache");
    r.set("X-Accel-Buffering", "no");
    if (route.session_id) r.set(std::string(kSessionHeader), *route.session_id);
  }

  // Handshake-era requests are answered on an event stream (unless JSON answers are
  // configured), also when the answer is ready at once, so that clients meet one form; modern
  // requests get JSON unless they asked for progress, which only a stream can carry.
  bool streamed(const Route& route, const Session::Step& step) const {
    if (config_.json_response) return false;
    if (!route.modern) return true;
    return step.pending && step.pending->context.progress_token.has_value();
  }

  std::shared_ptr<EventStream> make_stream(const asio::any_io_executor& ex,
                                           const Route& route) const {
    // The modern revision has no reconnection, so a reconnection hint would mean nothing.
    std::optional<std::string> prelude;
    if (!route.modern) prelude = sse::retry_hint(config_.sse_retry);
    return std::make_shared<EventStream>(ex, config_.sse_keep_alive,
                                         sessions_->options().stream_queue, std::move(prelude));
  }

  asio::awaitable<http::Response> answer(Session::Step step, Route route,
                                         const http::Request& request) {
    if (!step.reply && !step.pending) {
      http::Response r = http::Response::empty(202);
      if (route.session_id) r.set(std::string(kSessionHeader), *route.session_id);
      co_return r;
    }
    auto ex = co_await asio::this_coro::executor;
    if (streamed(route, step)) {
      auto stream = make_stream(ex, route);
      http::Response r = http::Response::empty(200);
      stream_headers(r, route);
      r.stream = stream;
      if (step.reply) {
        stream->push(sse::message_event(std::move(*step.reply)));
        stream->finish();
        co_return r;
      }
      Session::Pending pending = std::move(*step.pending);
      pending.context.peer = std::make_shared<StreamPeer>(stream);
      // Losing the reader, or a reader that falls too far behind, cancels the request.
      std::weak_ptr<Session> weak_session = route.session;
      stream->on_lost([weak_session, id = pending.context.id] {
        if (auto s = weak_session.lock()) s->cancel(id);
      });
      if (request.closed) {
        std::weak_ptr<EventStream> weak_stream = stream;
        request.closed->on_cancel([weak_stream] {
          if (auto s = weak_stream.lock()) s->close();
        });
      }
      auto task = run_to_stream(route.session, std::move(pending), stream, route.lease);
      asio::co_spawn(ex, std::move(task), asio::detached);
      co_return r;
    }

    std::string reply;
    if (step.reply) {
      reply = std::move(*step.reply);
    } else {
      Session::Pending pending = std::move(*step.pending);
      pending.context.peer = std::make_shared<DroppingPeer>();
      if (request.closed) {
        std::weak_ptr<Session> weak_session = route.session;
        request.closed->on_cancel([weak_session, id = pending.context.id] {
          if (auto s = weak_session.lock()) s->cancel(id);
        });
      }
      auto running = route.session->run(std::move(pending));
      auto ran = co_await std::move(running);
      // Cancelled: the client has gone and reads nothing.
      if (!ran) co_return http::Response::empty(204);
      reply = std::move(*ran);
    }
    const unsigned status = route.modern && step.reply ? modern_status(route, reply) : 200;
    http::Response r = json_answer(status, std::move(reply));
    if (route.session_id) r.set(std::string(kSessionHeader), *route.session_id);
    co_return r;
  }

  static asio::awaitable<void> run_to_stream(std::shared_ptr<Session> session,
                                             Session::Pending pending,
                                             std::shared_ptr<EventStream> stream,
                                             std::shared_ptr<Lease> lease) {
    auto running = session->run(std::move(pending));
    auto reply = co_await std::move(running);
    if (reply) stream->push(sse::message_event(std::move(*reply)));
    stream->finish();
    lease.reset();
  }

  asio::awaitable<http::Response> get(const http::Request& request) {
    const std::string accept = common::ascii_lower(request.header("Accept").value_or(""));
    if (accept.find("text/event-stream") == std::string::npos)
      co_return text(406, "Not Acceptable: Client must accept text/event-stream");
    auto sid = header_value(request, kSessionHeader);
    if (!sid) co_return missing_session();
    auto entry = sessions_->acquire(*sid);
    if (!entry) co_return unknown_session();
    if (auto bad = check_version_header(request)) {
      sessions_->release(entry);
      co_return std::move(*bad);
    }
    auto ex = co_await asio::this_coro::executor;
    // This server sends nothing unprompted: the stream carries keep-alive comments only.
    auto stream = std::make_shared<EventStream>(ex, config_.sse_keep_alive,
                                                sessions_->options().stream_queue, std::nullopt);
    std::weak_ptr<SessionManager> weak_manager = sessions_;
    const EventStream* key = stream.get();
    stream->on_lost([weak_manager, entry, key] {
      if (auto m = weak_manager.lock()) m->close_stream(entry, key);
    });
    switch (sessions_->open_stream(entry, stream)) {
      case SessionManager::Opened::Yes:
        break;
      case SessionManager::Opened::Busy:
        sessions_->release(entry);
        co_return text(409, "Conflict: Only one standalone event stream is allowed per session");
      case SessionManager::Opened::Gone:
        sessions_->release(entry);
        co_return unknown_session();
    }
    if (request.closed) {
      std::weak_ptr<EventStream> weak_stream = stream;
      request.closed->on_cancel([weak_stream] {
        if (auto s = weak_stream.lock()) s->close();
      });
    }
    http::Response r = http::Response::empty(200);
    Route route;
    route.session_id = std::string(*sid);
    stream_headers(r, route);
    r.stream = std::move(stream);
    co_return r;
  }

  http::Response end(const http::Request& request) {
    auto sid = header_value(request, kSessionHeader);
    if (!sid) return missing_session();
    auto entry = sessions_->acquire(*sid);
    if (!entry) return unknown_session();
    sessions_->release(entry);
    if (auto bad = check_version_header(request)) return std::move(*bad);
    if (!sessions_->remove(*sid)) return unknown_session();
    return http::Response::empty(200);
  }

  HandlerFactory factory_;
  std::shared_ptr<SessionManager> sessions_;
  StreamableHttpConfig config_;
};

asio::awaitable<http::Response> serve_one(std::shared_ptr<Service> service, http::Request request) {
  auto handling = service->handle(std::move(request));
  co_return co_await std::move(handling);
}

}  // namespace

http::Handler streamable_http_service(HandlerFactory factory,
                                      std::shared_ptr<SessionManager> sessions,
                                      StreamableHttpConfig config) {
  if (!sessions) sessions = make_session_manager();
  auto service =
      std::make_shared<Service>(std::move(factory), std::move(sessions), std::move(config));
  return [service](http::Request request) { return serve_one(service, std::move(request)); };
}

}  // namespace mcp
