/*
 * Serves one HTTP/2 connection on a socket, with nghttp2 handling the framing. Three coroutines
 * run side by side: a reader feeds bytes to the session, a writer drains the frames it produces,
 * and a watchdog enforces deadlines. Session callbacks build up a Stream per request and queue it
 * once it can be answered; a separate task then runs the router and submits the response. Session,
 * stream map and flags are shared without a lock, so all of this relies on the connection's one
 * executor. Code that queues frames outside the writer must notify wake_, or they may sit unsent.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "http/server/detail.hpp"

namespace http::detail {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Errors come back as values instead of exceptions, so a cancelled timer wait or a dropped socket
// is an ordinary result for the loops to inspect.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// Enough frames per socket write to amortise the call, few enough to keep memory flat.
constexpr std::size_t kWriteBatch = 64 * 1024;

// State of one request and its response. The map, the ready list and the answering task share
// ownership, so a task may still hold a Stream that has already left the map; it must check closed
// after each suspension.
struct Stream {
  Stream(std::int32_t stream_id, Clock::time_point request_deadline,
         const asio::any_io_executor& executor)
      : id(stream_id),
        deadline(request_deadline),
        signal(std::make_shared<common::CancelSignal>()),
        piece_taken(executor) {
    request.version = 20;
    request.closed = signal;
  }
  std::int32_t id;
  // When the request must have arrived whole (up to END_STREAM) unless it was dispatched.
  Clock::time_point deadline;
  // A header block (the request's or its trailers') has begun and not yet ended.
  bool in_header_block = true;
  // Set when the watchdog has queued a reset, so that later passes do not queue another while the
  // stream is still in the map.
  bool timed_out = false;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  bool head_too_large = false;
  bool body_too_large = false;
  // Set once, when the stream is queued for answering. From then on the request deadline no longer
  // applies and further body data is dropped.
  bool dispatched = false;
  // END_STREAM has been received. It can still be false after dispatch, when an oversized request
  // is answered early.
  bool request_complete = false;
  bool response_done = false;
  bool closed = false;
  std::shared_ptr<common::CancelSignal> signal;
  // A fixed body and how much of it went out.
  std::string body;
  std::size_t body_offset = 0;
  // A streamed body: the piece on its way out, and the stream's end.
  std::shared_ptr<BodyStream> body_stream;
  std::shared_ptr<AbandonOnce> guard;
  // Empty means nothing is waiting to be sent; produce() and read_body() hand over on that
  // condition.
  std::string piece;
  std::size_t piece_offset = 0;
  bool stream_ended = false;
  // Notified when the piece is used up, and also when the stream or connection ends, so the waiter
  // has to recheck its condition.
  Event piece_taken;
};

// These statuses carry no content, so submit() gives them neither a content-length nor a fixed
// body.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// HTTP/2 forbids these fields, so they must not reach the response. The comparison is exact: lower
// the name first.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

// HTTP/2 field names must be lowercase. Only ASCII letters change, whatever the locale.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Shared ownership matters here: answering tasks hold a reference and can outlast run(). After
// run() they find dead_ set and leave the session alone.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(asio::ip::tcp::socket& socket, std::shared_ptr<const Router> router,
                  const ServerOptions& options)
      : socket_(socket),
        executor_(socket.get_executor()),
        router_(std::move(router)),
        options_(options),
        wake_(executor_),
        timer_(executor_, Clock::time_point::max()),
        parked_(executor_, Clock::time_point::max()) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Drives the connection to its end. The buffer may hold bytes already read from the socket; they
  // go to the session first, because read_loop() sees only what arrives later.
  asio::awaitable<void> run(beast::flat_buffer& buffer) {
    if (!start()) co_return;
    const auto first = buffer.data();
    feed(static_cast<const std::uint8_t*>(first.data()), first.size());
    buffer.consume(buffer.size());
    auto reading = read_loop();
    auto writing = write_loop();
    auto guarding = watchdog();
    // The first loop to return cancels the other two, and the wait ends only when all have
    // finished. A plain co_return in any loop is therefore how the connection is ended.
    auto all = std::move(reading) || std::move(writing) || std::move(guarding);
    co_await std::move(all);
    // Set before the notifications, so that a producer woken by them sees it and stops.
    dead_ = true;
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->signal->cancel();
      stream->piece_taken.notify();
    }
    streams_.clear();
  }

 private:
  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    // The session keeps its own copy of the callbacks, so this object is released whether or not
    // creation succeeded.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
      session_ = nullptr;
      return false;
    }
    // The setting is 32 bits wide. Without the clamp a limit of 5 GiB would wrap around to 1 GiB.
    const auto header_list = static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.header_limit, std::numeric_limits<std::uint32_t>::max()));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
    };
    // This only queues the SETTINGS frame; the write loop sends it. The header list size is
    // advisory to the peer, so on_header() enforces the limit itself.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  // Hands received bytes to the session, then starts the streams whose requests became ready.
  void feed(const std::uint8_t* data, std::size_t size) {
    // The receive callbacks run inside this call, and they fill ready_. A negative result is fatal
    // to the session: failed_ stops the reader, while the queued GOAWAY is left to the writer.
    const auto used = nghttp2_session_mem_recv(session_, data, size);
    if (used < 0) {
      failed_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    // Tasks are started only after the session has returned, which keeps request handling out of
    // its callbacks. The clear() gives the moved-from vector a definite empty state.
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& stream : ready) {
      auto task = answer_stream(shared_from_this(), std::move(stream));
      // The exception ends up here instead of in the connection's loops, so one failing task does
      // not take down the other streams.
      asio::co_spawn(executor_, std::move(task), [](std::exception_ptr e) {
        if (e) common::log::target(kLogTarget).error("an HTTP/2 stream task failed");
      });
    }
    // Receiving can queue frames of its own, such as a SETTINGS acknowledgement, so the writer is
    // woken even if no request became ready.
    wake_.notify();
  }

  // Idle time counts only while no stream is open. With a stream open the deadline is the maximum
  // time point, which switches the check off and leaves the timer as it is.
  void touch_idle() {
    idle_deadline_ =
        streams_.empty() ? Clock::now() + options_.idle_timeout : Clock::time_point::max();
    arm(idle_deadline_);
  }

  // Moving a deadline later costs no timer call: the watchdog finds the next one when it wakes.
  void arm(Clock::time_point deadline) {
    // Setting the expiry cancels the watchdog's current wait. It wakes early, works out the
    // deadlines again and goes back to sleep.
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }

  // Ends an idle connection, and cuts off requests that do not arrive in time: a stream whose
  // head is complete is reset, while a header block left open stalls the whole connection (no
  // other frame may come between its pieces), so that ends the connection with GOAWAY.
  asio::awaitable<void> watchdog() {
    // Sleeping no longer than the shortest time-out means a stream that opens later never has to
    // move the timer.
    const auto shortest = std::min(options_.request_timeout, options_.idle_timeout);
    for (;;) {
      co_await timer_.async_wait(kAwait);
      // The wait ends on expiry, on a call to arm() or on cancellation of the loop. Only the last
      // shows up in this state, so the timer's own result is not examined.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      const auto now = Clock::now();
      if (idle_deadline_ <= now) co_return;
      auto next = idle_deadline_;
      bool stalled = false;
      for (auto& [id, stream] : streams_) {
        // A dispatched request may take as long as its handler needs; only requests still arriving
        // are timed.
        if (stream->dispatched || stream->timed_out) continue;
        if (stream->deadline > now) {
          next = std::min(next, stream->deadline);
        } else if (stream->in_header_block) {
          stalled = true;
        } else {
          stream->timed_out = true;
          // The reset is only queued here. The map entry goes later, in on_stream_close(), so the
          // iteration over streams_ stays valid.
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
      }
      if (stalled) {
        failed_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      }
      // With a request time-out of 10 s and an idle time-out of 60 s, the sleep is at most 10 s. A
      // stream opened 3 s into it is due at 13 s, after the next wake-up, so arm() has nothing to
      // move.
      timer_.expires_at(std::min(next, now + shortest));
      wake_.notify();
    }
  }

  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> in(kReadSize);
    while (!failed_ && nghttp2_session_want_read(session_) != 0) {
      touch_idle();
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in), kAwait);
      // End of input counts as an error too. Returning ends the whole connection, including
      // responses still being produced.
      if (ec) co_return;
      feed(in.data(), n);
    }
    // Leave the writer to send what is queued (such as GOAWAY); it ends the connection.
    co_await parked_.async_wait(kAwait);
  }

  // Collects frames into one buffer and writes it, sleeping on wake_ only when the session has
  // nothing to send. It is the only place that writes to the socket.
  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        // The session's memory is valid only until the next send call, hence the copy. The size is
        // checked before each chunk, so the batch can pass the limit by one chunk.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAwait);
        if (ec) co_return;
        // More frames may have been queued during the write, so the session is asked again before
        // any waiting.
        continue;
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        co_return;
      }
      // Tested only once the output has run dry, so that a queued GOAWAY goes out before the
      // connection ends.
      if (failed_) co_return;
      co_await wake_.wait();
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // Static, with the connection passed as a shared pointer, so that the coroutine itself keeps it
  // alive across suspensions.
  static asio::awaitable<void> answer_stream(std::shared_ptr<Http2Connection> self,
                                             std::shared_ptr<Stream> stream) {
    Response res;
    bool head_only = false;
    if (stream->head_too_large) {
      res = Response::with_body(431, "text/plain; charset=utf-8",
                                "Request Header Fields Too Large\n");
    } else {
      Request request = std::move(stream->request);
      if (stream->body_too_large) {
        request.body = std::string();
        request.body_too_large = true;
      }
      // Must be read before the request is moved into answer().
      head_only = request.method == "HEAD";
      auto task = answer(*self->router_, std::move(request));
      res = co_await std::move(task);
    }
    // The stream or connection may have ended while the handler ran. No guard exists for the body
    // stream yet, so it has to be abandoned directly.
    if (self->dead_ || stream->closed) {
      if (res.stream) res.stream->abandon();
      co_return;
    }
    // Noted now because submit() moves the stream out of the response.
    const bool streamed = res.stream != nullptr;
    self->submit(*stream, std::move(res), head_only);
    self->wake_.notify();
    if (streamed && !head_only) {
      auto producing = self->produce(stream);
      co_await std::move(producing);
    }
  }

  void submit(Stream& stream, Response res, bool head_only) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.reserve(res.headers.size() + 2);
    values.reserve(res.headers.size() + 2);
    // Pseudo-header fields must come before regular ones, so the status goes in first.
    names.emplace_back(":status");
    values.push_back(std::to_string(res.status));
    for (auto& h : res.headers) {
      if (!forwardable(h)) continue;
      std::string name = lowered(h.name);
      if (connection_specific(name)) continue;
      names.push_back(std::move(name));
      values.push_back(std::move(h.value));
    }
    // The length is sent for HEAD as well: a 1200-byte body gives content-length 1200 and no DATA.
    // A streamed body has no known length, so END_STREAM alone marks its end.
    if (!res.stream && !bodiless_status(res.status)) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(res.body.size()));
    }
    // Built only after both string vectors are complete, because the entries point into the
    // strings and a later reallocation could move them. With no copy-avoiding flags set, nghttp2
    // copies the fields, so the locals may go at return.
    std::vector<nghttp2_nv> nva;
    nva.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(),
                               values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool with_data = false;
    if (res.stream) {
      stream.body_stream = std::move(res.stream);
      stream.guard = std::make_shared<AbandonOnce>(stream.body_stream);
      auto guard = stream.guard;
      // The callback captures the guard, not the stream. The stream owns the signal, so capturing
      // the stream would form a reference cycle.
      stream.signal->on_cancel([guard] { guard->abandon(); });
      if (head_only) {
        guard->abandon();
      } else {
        with_data = true;
      }
    } else if (!head_only && !bodiless_status(res.status) && !res.body.empty()) {
      stream.body = std::move(res.body);
      with_data = true;
    }
    nghttp2_data_provider provider{};
    // A raw pointer that owns nothing: the map's reference keeps the Stream alive until the
    // session closes it.
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    // Without a provider the HEADERS frame itself carries END_STREAM.
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                            with_data ? &provider : nullptr);
  }

  // Asks for the next piece only once the previous one has gone into frames.
  asio::awaitable<void> produce(std::shared_ptr<Stream> stream) {
    for (;;) {
      auto piece = co_await stream->body_stream->next();
      if (dead_ || stream->closed) co_return;
      if (!piece) break;
      // An empty piece must not be handed over, since read_body() takes an empty piece to mean
      // that nothing has arrived yet.
      if (piece->empty()) continue;
      stream->piece = std::move(*piece);
      stream->piece_offset = 0;
      // read_body() defers the stream when it has no data, and the session will not ask again
      // until it is resumed.
      nghttp2_session_resume_data(session_, stream->id);
      wake_.notify();
      while (!stream->piece.empty() && !stream->closed && !dead_) {
        co_await stream->piece_taken.wait();
      }
      if (dead_ || stream->closed) co_return;
    }
    stream->guard->finish();
    stream->stream_ended = true;
    // Resumed once more with no data, so that read_body() gets a call in which to report the end.
    nghttp2_session_resume_data(session_, stream->id);
    wake_.notify();
  }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Safe to call repeatedly: a request refused for its declared length is queued at its headers,
  // and its later END_STREAM changes nothing.
  void make_ready(const std::shared_ptr<Stream>& stream) {
    if (stream->dispatched) return;
    stream->dispatched = true;
    ready_.push_back(stream);
  }

  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Any other category here means trailers on a known stream. They reopen the header block but
    // keep the original deadline, so trailers buy no extra time.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      if (auto stream = c.find(frame->hd.stream_id)) stream->in_header_block = true;
      return 0;
    }
    const auto deadline = Clock::now() + c.options_.request_timeout;
    c.streams_[frame->hd.stream_id] =
        std::make_shared<Stream>(frame->hd.stream_id, deadline, c.executor_);
    c.arm(deadline);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    auto& c = self(user_data);
    // Trailer fields are dropped; only the request's own header block fills the Request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = c.find(frame->hd.stream_id);
    if (!stream || stream->head_too_large) return 0;
    // Each field counts 32 bytes on top of its text, as HTTP/2 defines header list size: ":method"
    // with "GET" adds 7 + 3 + 32 = 42.
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > c.options_.header_limit) {
      stream->head_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = stream->request;
    if (n == ":method") {
      r.method.assign(v);
    } else if (n == ":path") {
      r.target.assign(v);
      // For "/a?b=1" the target keeps everything and the path is "/a". Without a question mark,
      // find() returns npos and the whole value is kept.
      r.path.assign(v.substr(0, v.find('?')));
    } else if (n == ":authority") {
      stream->authority.assign(v);
    } else if (!n.starts_with(":")) {
      r.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  // Called once a frame is complete, for HEADERS after the whole block. It decides whether the
  // request can be answered now: at END_STREAM, or earlier if it is already known to be too large.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = c.find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) stream->in_header_block = false;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Request& r = stream->request;
      // An explicit host field takes precedence; the authority fills in only when there is none.
      if (!stream->authority.empty() && !r.header("host")) {
        r.headers.push_back(Header{"host", std::move(stream->authority)});
      }
      if (stream->head_too_large) {
        c.make_ready(stream);
      } else if (auto length = r.header("content-length")) {
        std::uint64_t declared = 0;
        const auto [end, ec] =
            std::from_chars(length->data(), length->data() + length->size(), declared);
        // Only a value that parses in full is used. Something like "12x" or a number too big for
        // 64 bits is ignored here, and the bytes are counted as they arrive.
        if (ec == std::errc() && end == length->data() + length->size() &&
            declared > c.options_.body_limit) {
          stream->body_too_large = true;
          c.make_ready(stream);
        }
      }
    }
    if (ends) {
      stream->request_complete = true;
      c.make_ready(stream);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    auto stream = c.find(stream_id);
    // After dispatch the request belongs to the answering task, so late body data is discarded.
    if (!stream || stream->dispatched) return 0;
    std::string& body = stream->request.body;
    // Written as a subtraction so that it cannot overflow; the stored body never exceeds the
    // limit. With a limit of 100 and 90 bytes held, a chunk of 20 exceeds the remaining 10 and is
    // refused.
    if (len > c.options_.body_limit - body.size()) {
      stream->body_too_large = true;
      body = std::string();
      c.make_ready(stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto stream = c.find(frame->hd.stream_id);
    if (!stream) return 0;
    // The session reports the sent frame before it closes the stream, so on_stream_close() can
    // tell a finished response from one cut short.
    stream->response_done = true;
    // The answer went out before the request ended: the rest of its body is not wanted.
    if (!stream->request_complete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    // Keeps the Stream alive past the erase, which may drop the last other reference.
    auto stream = it->second;
    c.streams_.erase(it);
    if (c.streams_.empty()) c.touch_idle();
    stream->closed = true;
    // Cancelled only if the response was cut short; this tells the handler and any body stream
    // that nobody is listening.
    if (!stream->response_done) stream->signal->cancel();
    stream->piece_taken.notify();
    return 0;
  }

  // Called by the session for up to length bytes of body. A fixed body of 20000 bytes with a
  // length of 16384 goes out as 16384, then 3616 together with the end flag.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (!stream.body_stream) {
      const std::size_t n = std::min(length, stream.body.size() - stream.body_offset);
      std::memcpy(buf, stream.body.data() + stream.body_offset, n);
      stream.body_offset += n;
      if (stream.body_offset == stream.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (stream.piece_offset < stream.piece.size()) {
      const std::size_t n = std::min(length, stream.piece.size() - stream.piece_offset);
      std::memcpy(buf, stream.piece.data() + stream.piece_offset, n);
      stream.piece_offset += n;
      if (stream.piece_offset == stream.piece.size()) {
        // Clearing the piece before notifying is what lets produce() leave its wait loop and fetch
        // the next one.
        stream.piece.clear();
        stream.piece_offset = 0;
        stream.piece_taken.notify();
      }
      return static_cast<ssize_t>(n);
    }
    if (stream.stream_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      // Zero bytes with the end flag yields an empty DATA frame that closes the response.
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  // Owned by the caller and used only by the read and write loops, which are finished when run()
  // returns.
  asio::ip::tcp::socket& socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  // A copy, since tasks that hold the connection may outlast the caller's options.
  const ServerOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Filled by the receive callbacks and emptied by feed() straight after them.
  std::vector<std::shared_ptr<Stream>> ready_;
  Event wake_;
  // May expire earlier than any real deadline; the watchdog then just recalculates.
  asio::steady_timer timer_;
  // Never expires. The reader waits on it until cancelled, because returning would end the
  // connection before the writer is done.
  asio::steady_timer parked_;
  Clock::time_point idle_deadline_ = Clock::time_point::max();
  // No more input is read; the writer sends what is queued and then ends the connection.
  bool failed_ = false;
  // run() is over, so answering tasks must not submit anything more.
  bool dead_ = false;
};

}  // namespace

// Completes when the connection is over, without closing the socket itself. The socket and buffer
// must stay valid until then.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                  std::shared_ptr<const Router> router,
                                  const ServerOptions& options) {
  auto connection = std::make_shared<Http2Connection>(socket, std::move(router), options);
  co_await connection->run(buffer);
}

}  // namespace http::detail
