/*
 * Tests a running server over cleartext HTTP/2 with three kinds of client: curl for ordinary
 * requests, an nghttp2 session for several streams on one connection, and frames built byte by
 * byte for broken or unfinished input. Tests build a Fixture, pass it to make_router and start a
 * TestServer on the result, then look at the answer and, where needed, at the state the Fixture
 * shares with the handlers. A Fixture's stream has to be set before make_router runs, since the
 * route copies the pointer at that moment. Several tests depend on real time, so their sleeps and
 * the server's timeouts must keep their order.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server/router.hpp"
#include "http/server/server.hpp"
#include "http/server/tests/body_streams.hpp"
#include "http/server/tests/test_server.hpp"

namespace http::testing {
namespace {

using namespace std::chrono_literals;

// What one curl transfer left behind. The callbacks fill body, pieces and headers while it runs,
// and H2Request::finish adds the rest afterwards. A content_length of -1 means the answer declared
// none.
struct Reply {
  long status = 0;
  long version = 0;
  std::string body;
  std::vector<std::string> pieces;
  std::vector<std::string> headers;
  curl_off_t content_length = -1;
  CURLcode code = CURLE_OK;
  // Lowers the whole header line, value included, so the prefix must be given in lower case:
  // "allow: GET, HEAD" matches "allow: get, head". Matching only the start also ignores the line
  // ending that curl leaves on each header. The cast to unsigned char is needed because
  // std::tolower is undefined for negative values.
  bool has_header(std::string_view lower_prefix) const {
    for (const auto& h : headers) {
      std::string lower;
      for (char c : h)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (lower.starts_with(lower_prefix)) return true;
    }
    return false;
  }
};

// Describes a request for H2Request. A stop_after of 0 means the body is read to its end.
struct Options {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  // Stop reading after this many pieces.
  std::size_t stop_after = 0;
};

Options with(std::string method, std::string body = "") {
  Options o;
  o.method = std::move(method);
  o.body = std::move(body);
  return o;
}

Options padded(std::string header) {
  Options o;
  o.headers.push_back(std::move(header));
  return o;
}

Options stopping_after(std::size_t pieces) {
  Options o;
  o.stop_after = pieces;
  return o;
}

// Keeps the data twice: joined in body, and split as curl delivered it in pieces, which lets a
// test see how the answer was spread over time. The piece that reaches stop_after is still
// recorded. Returning 0 for a non-empty piece then makes curl end the transfer with
// CURLE_WRITE_ERROR, which is how a client that leaves midway is played.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* pair = static_cast<std::pair<Reply*, const Options*>*>(user);
  pair->first->body.append(data, size * count);
  pair->first->pieces.emplace_back(data, size * count);
  if (pair->second->stop_after != 0 && pair->first->pieces.size() >= pair->second->stop_after) {
    return 0;
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Reply*>(user)->headers.emplace_back(data, size * count);
  return size * count;
}

// An HTTP/2 request over cleartext with prior knowledge, the way an h2c-speaking proxy talks.
class H2Request {
 public:
  // Takes its own copy of the options because curl keeps only a pointer to the post data, which
  // must stay valid until the transfer ends. The URL needs no such care, as curl copies it.
  H2Request(const std::string& url, const Options& options) : options_(options) {
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    // Turns a server that never answers into a curl error after ten seconds instead of a test that
    // hangs.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply_);
    // HEAD needs NOBODY rather than a custom method name, or curl would wait for a body that a
    // HEAD answer never has.
    if (options.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    // Post fields alone would make the request a POST. The custom method set above replaces just
    // the method word, so a PUT with a body goes out as PUT. The explicit size keeps curl from
    // measuring the body with strlen, which would stop at a zero byte.
    if (!options.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, options_.body.c_str());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(options_.body.size()));
    }
    for (const auto& h : options.headers) list_ = curl_slist_append(list_, h.c_str());
    // The handle refers to this list without copying it, so it is freed in the destructor and not
    // here.
    if (list_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);
  }
  ~H2Request() {
    curl_slist_free_all(list_);
    curl_easy_cleanup(easy_);
  }
  CURL* easy() { return easy_; }

  // Call this once the transfer is over, with its result code. The status and the other figures
  // are read even after a failure, so callers look at code first.
  Reply finish(CURLcode code) {
    reply_.code = code;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply_.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &reply_.version);
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply_.content_length);
    return reply_;
  }
  Reply perform() { return finish(curl_easy_perform(easy_)); }

 private:
  Options options_;
  Reply reply_;
  // Points at this object's own members, so a copied or moved H2Request would still write into the
  // old one. It is declared after reply_ and options_, which it refers to.
  std::pair<Reply*, const Options*> sink_{&reply_, &options_};
  CURL* easy_ = nullptr;
  curl_slist* list_ = nullptr;
};

// Each call has a new curl handle and therefore a new connection; nothing is reused between two
// calls.
Reply h2(const std::string& url, const Options& options = {}) {
  H2Request request(url, options);
  return request.perform();
}

// State shared between a test and the handlers. The handlers hold shared pointers to the same
// objects, so the test can read the counters while the server is running.
struct Fixture {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<TickStream> stream;
  std::shared_ptr<std::atomic<int>> arrived = std::make_shared<std::atomic<int>>(0);
};

// Builds the routes used by the tests. "/echo" reports what the server understood of a request,
// "/health" gives a fixed answer, "/stream" sends the Fixture's stream, and "/together" proves
// that two requests overlap.
Router make_router(const Fixture& f) {
  Router echo;
  echo.fallback([seen = f.seen](Request r) -> asio::awaitable<Response> {
    ++seen->requests;
    // Stored so that a test can check the limit even when the client never gets to see the answer.
    seen->body_too_large = r.body_too_large;
    std::string text = r.method + " " + r.target + " v" + std::to_string(r.version) +
                       " host=" + std::string(r.header("host").value_or("-")) + " body=" + r.body;
    co_return Response::with_body(r.body_too_large ? 413 : 200, "text/plain", text);
  });
  Router r;
  r.get("/health", [](Request) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "application/json", R"({"status":"ok"})");
  });
  r.get("/stream", [stream = f.stream](Request) -> asio::awaitable<Response> {
    Response res;
    res.headers.push_back(Header{"Content-Type", "text/event-stream"});
    res.stream = stream;
    co_return res;
  });
  // Answers only once two requests are in at the same time.
  r.get("/together", [arrived = f.arrived](Request) -> asio::awaitable<Response> {
    // The count never goes down, so the proof holds for the first two requests of a Fixture only.
    // The wait is bounded at 300 rounds of 10 ms, about three seconds, after which a lone request
    // is answered with "alone".
    ++*arrived;
    for (int i = 0; i < 300 && arrived->load() < 2; ++i) co_await sleep_for(10ms);
    co_return Response::with_body(200, "text/plain", arrived->load() >= 2 ? "together" : "alone");
  });
  r.nest("/echo", std::move(echo));
  return r;
}

TEST(Http2, RequestsAreAnsweredWithPriorKnowledge) {
  Fixture f;
  TestServer server(make_router(f));
  struct Case {
    std::string path;
    Options options;
    long status;
    std::string body;
  };
  // The echoed target shows that nesting under "/echo" leaves the full path and query in place,
  // and v20 stands for HTTP/2. The 20000-byte body is larger than the default HTTP/2 frame limit
  // of 16384 bytes, so at that default it takes more than one DATA frame each way.
  const Case cases[] = {
      {"/health", {}, 200, R"({"status":"ok"})"},
      {"/health", with("POST", "x"), 405, ""},
      {"/health/", {}, 404, ""},
      {"/echo/a?b=c", with("POST", "payload"), 200,
       "POST /echo/a?b=c v20 host=127.0.0.1:" + std::to_string(server.port()) + " body=payload"},
      {"/echo", with("PUT", std::string(20000, 'z')), 200,
       "PUT /echo v20 host=127.0.0.1:" + std::to_string(server.port()) +
           " body=" + std::string(20000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.method + " " + c.path);
    auto reply = h2(server.url(c.path), c.options);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Comparing the two booleans checks both directions: the 405 must carry the header and the
    // other answers must not.
    EXPECT_EQ(reply.has_header("allow: get, head"), c.status == 405);
  }

  // HEAD: the GET answer's length without its body.
  auto head = h2(server.url("/health"), with("HEAD"));
  ASSERT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  // The JSON text {"status":"ok"} is 15 bytes long.
  EXPECT_EQ(head.content_length, 15);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.has_header("content-type: application/json"));
}

TEST(Http2, LimitsAreEnforcedPerStream) {
  Fixture f;
  ServerOptions options;
  // The two bodies sit on either side of this limit: 16 bytes pass and 17 do not. The header of
  // 1100 padding bytes is over the 1024 set below by itself, whatever the other headers add.
  options.body_limit = 16;
  options.header_limit = 1024;
  TestServer server(make_router(f), options);
  auto at_limit = h2(server.url("/echo"), with("POST", std::string(16, 'a')));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_FALSE(f.seen->body_too_large.load());
  auto over = h2(server.url("/echo"), with("POST", std::string(17, 'a')));
  // Checked before the result code, because the handler runs with the flag set whether or not curl
  // got to read the answer.
  EXPECT_TRUE(f.seen->body_too_large.load());
  // The answer goes out as soon as the declared length is known, and the stream is then reset
  // (NO_ERROR) so the client stops uploading. curl reports that reset as an error when it comes
  // before its own upload was done, which is a race on its side; when it saw the answer, the
  // answer is the 413.
  if (over.code == CURLE_OK) {
    EXPECT_EQ(over.status, 413);
    EXPECT_TRUE(over.body.ends_with("body="));
  } else {
    EXPECT_EQ(over.code, CURLE_HTTP2_STREAM) << curl_easy_strerror(over.code);
  }
  auto big_head = h2(server.url("/health"), padded("X-Pad: " + std::string(1100, 'p')));
  EXPECT_EQ(big_head.status, 431);
  // The connection-level limits did not break the next request.
  EXPECT_EQ(h2(server.url("/health")).status, 200);
}

TEST(Http2, StreamedBodiesArrivePieceByPiece) {
  Fixture f;
  // Pieces of four letters, three of them, 50 ms apart. The gaps matter: without them several
  // pieces could reach curl in one callback and the comparison of pieces would fail.
  f.stream = std::make_shared<TickStream>(4, 3, 50ms);
  TestServer server(make_router(f));
  auto reply = h2(server.url("/stream"));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "bbbbccccdddd");
  EXPECT_EQ(reply.pieces, (std::vector<std::string>{"bbbb", "cccc", "dddd"}));
  EXPECT_TRUE(reply.has_header("content-type: text/event-stream"));
  EXPECT_EQ(reply.content_length, -1);
  EXPECT_EQ(f.stream->abandons.load(), 0);
}

TEST(Http2, AStreamWhoseClientLeavesIsAbandonedOnce) {
  Fixture f;
  // The -1 gives a stream without an end, so only the client's departure can finish it.
  f.stream = std::make_shared<TickStream>(4, -1, 10ms);
  TestServer server(make_router(f));
  auto reply = h2(server.url("/stream"), stopping_after(2));
  EXPECT_EQ(reply.code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(eventually([&] { return f.stream->abandons.load() > 0; }));
  // Waiting on after the first abandon gives a second one time to show up, which the exact count
  // of 1 would then catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.stream->abandons.load(), 1);
  // Over the next 100 ms a stream still being read every 10 ms would add about ten calls, so an
  // unchanged count shows that reading has stopped.
  const int calls = f.stream->calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.stream->calls.load(), calls);
}

// A bare HTTP/2 client on nghttp2 that opens several streams on one connection at once.
class MultiplexClient {
 public:
  struct Answer {
    std::string status;
    std::string body;
    bool done = false;
  };

  // Registers callbacks that file each status, body chunk and close under its stream id, then
  // queues the client's SETTINGS. Nothing goes out yet: nghttp2 only queues frames until finish
  // asks for them. The session keeps its own copy of the callbacks, so they can be deleted at
  // once, but it also keeps this object's address, so the client must not be moved.
  explicit MultiplexClient(unsigned short port) : client_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<MultiplexClient*>(user)->answers_[frame->hd.stream_id].status.assign(
                reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t len, void* user) {
          static_cast<MultiplexClient*>(user)->answers_[id].body.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<MultiplexClient*>(user)->answers_[id].done = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~MultiplexClient() { nghttp2_session_del(session_); }

  // Queues a GET and returns its stream id, the key into answers_. Calls made before finish are
  // sent together, which is what puts the requests on the connection at the same time.
  std::int32_t get(const std::string& path) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
                        std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // These strings may end with the function, because nghttp2 copies names and values unless a
    // no-copy flag is given.
    const std::string method = "GET", scheme = "http", authority = "127.0.0.1";
    const nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme),
                                  nv(":authority", authority), nv(":path", path)};
    const auto id = nghttp2_submit_request(session_, nullptr, headers, 4, nullptr, nullptr);
    // The entry is made now so that finish waits for this stream even if no frame for it ever
    // arrives.
    answers_[id] = Answer{};
    return id;
  }

  // Exchanges frames until every stream opened so far has closed.
  bool finish() {
    for (int rounds = 0; rounds < 1000; ++rounds) {
      const std::uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (!client_.send(std::string_view(reinterpret_cast<const char*>(data),
                                           static_cast<std::size_t>(n)))) {
          return false;
        }
      }
      // all_of is true for an empty map, hence the extra check that some stream was opened.
      if (std::all_of(answers_.begin(), answers_.end(),
                      [](const auto& a) { return a.second.done; }) &&
          !answers_.empty()) {
        return true;
      }
      auto got = client_.read_some();
      if (got.empty()) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(got.data()),
                                   got.size()) < 0) {
        return false;
      }
    }
    return false;
  }

  std::map<std::int32_t, Answer> answers_;

 private:
  RawClient client_;
  nghttp2_session* session_ = nullptr;
};

TEST(Http2, StreamsOfOneConnectionRunConcurrently) {
  Fixture f;
  TestServer server(make_router(f));
  MultiplexClient client(server.port());
  // Each answer waits for the other request: they only finish if both run at once.
  const auto first = client.get("/together?1");
  const auto second = client.get("/together?2");
  const auto third = client.get("/health");
  ASSERT_TRUE(client.finish());
  EXPECT_EQ(client.answers_[first].status, "200");
  EXPECT_EQ(client.answers_[first].body, "together");
  EXPECT_EQ(client.answers_[second].body, "together");
  EXPECT_EQ(client.answers_[third].body, R"({"status":"ok"})");
}

TEST(Http2, AConnectionThatBreaksTheProtocolGetsGoawayAndIsClosed) {
  Fixture f;
  TestServer server(make_router(f));
  RawClient client(server.port());
  // The preface, then a SETTINGS frame whose length is no multiple of six.
  ASSERT_TRUE(client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                          std::string("\x00\x00\x03\x04\x00\x00\x00\x00\x00\x01\x02\x03", 12)));
  // Reading to the end returns only when the connection is over, so getting past this line already
  // covers the closing half of the test.
  const std::string bytes = client.read_to_end();
  std::vector<int> types;
  // Steps from frame to frame. A header has 9 bytes: three of length, one of type, one of flags
  // and four of stream id. An empty SETTINGS at 0 puts the next frame at 9, and one with a single
  // 6-byte setting puts it at 15.
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t length = (u(0) << 16) | (u(1) << 8) | u(2);
    types.push_back(u(3));
    at += 9 + length;
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), 0x4);  // the server's SETTINGS
  EXPECT_EQ(types.back(), 0x7);   // GOAWAY
}

// Frames written and read by hand, for the cases a client library will not produce.
struct Frame {
  int type = 0;
  int flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

constexpr int kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kGoaway = 0x7;
constexpr int kEndStream = 0x1, kEndHeaders = 0x4;

// Writes the 9-byte header, numbers with the high byte first, then the payload. A 3-byte DATA
// frame on stream 1 starts 00 00 03 00 00 00 00 00 01. Lengths have three bytes, so a payload must
// stay below 16 MiB.
std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// The preface and an empty SETTINGS frame.
std::string opening() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "");
}

// A request head from the static table: :method GET (0x82) or POST (0x83), :scheme http, and
// :path and :authority as literals that are not indexed.
std::string head_block(bool post, std::string_view path) {
  std::string out{static_cast<char>(post ? 0x83 : 0x82), static_cast<char>(0x86), 0x04};
  out.push_back(static_cast<char>(path.size()));
  out.append(path);
  out.append("\x01\x01t", 3);
  return out;
}

// The code is the whole RST_STREAM payload, but in GOAWAY it follows four bytes with the last
// stream id. A payload of 00 00 00 08 gives 8.
std::uint32_t error_code_of(const Frame& f) {
  const std::size_t at = f.type == kGoaway ? 4 : 0;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + 4 && i < f.payload.size(); ++i) {
    code = (code << 8) | static_cast<unsigned char>(f.payload[i]);
  }
  return code;
}

// Cuts the byte stream from a RawClient into frames. Use one reader per connection, since bytes
// read past a match stay in pending_ for the next call. The client is held by reference and must
// outlive the reader.
class FrameReader {
 public:
  explicit FrameReader(RawClient& client) : client_(client) {}

  // Frames until one matches `wanted` (returned last), or all of them until the server closes.
  std::vector<Frame> until(const std::function<bool(const Frame&)>& wanted) {
    std::vector<Frame> frames;
    for (;;) {
      // Frames already buffered are handed out before reading again, or a call could wait for
      // bytes that came with an earlier read. A frame that is only partly there stays in place
      // until more data arrives.
      while (pending_.size() >= 9) {
        const auto u = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
        const std::size_t length = (u(0) << 16) | (u(1) << 8) | u(2);
        if (pending_.size() < 9 + length) break;
        // The top bit of the stream id is reserved, so it is masked off.
        Frame f{u(3), u(4), ((u(5) & 0x7fu) << 24) | (u(6) << 16) | (u(7) << 8) | u(8),
                pending_.substr(9, length)};
        pending_.erase(0, 9 + length);
        frames.push_back(std::move(f));
        if (wanted(frames.back())) return frames;
      }
      const std::string got = client_.read_some();
      // The connection gave nothing more, so the frames collected so far are returned without a
      // match. Callers therefore check the last frame themselves.
      if (got.empty()) return frames;
      pending_ += got;
    }
  }

 private:
  RawClient& client_;
  std::string pending_;
};

bool is(const Frame& f, int type) { return f.type == type; }

TEST(Http2, RequestsThatDoNotArriveInTimeAreCutOff) {
  Fixture f;
  ServerOptions options;
  options.request_timeout = 200ms;
  TestServer server(make_router(f), options);
  // END_HEADERS without END_STREAM: the head is complete and the server has to expect a body.
  const std::string post_head = frame(kHeaders, kEndHeaders, 1, head_block(true, "/echo"));
  struct Case {
    std::string name;
    std::string sent;  // after the opening, on stream 1
    // Whether the whole connection ends (GOAWAY) rather than the stream (RST_STREAM).
    bool connection_ends;
  };
  // The first two cases leave a body open, which concerns one stream. The last two leave out
  // END_HEADERS, and HTTP/2 allows no other frame on the connection until that header block is
  // finished, so there the connection has to go.
  const Case cases[] = {
      {"a body that never comes", post_head, false},
      {"a body that stops short", post_head + frame(kData, 0, 1, "abc"), false},
      {"a head that never ends", frame(kHeaders, 0, 1, head_block(true, "/echo")), true},
      {"trailers that never end",
       post_head + frame(kData, 0, 1, "abc") + frame(kHeaders, kEndStream, 1, "\x40\x01x\x01y"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    FrameReader reader(client);
    ASSERT_TRUE(client.send(opening() + c.sent));
    const auto frames =
        reader.until([](const Frame& f) { return is(f, kRstStream) || is(f, kGoaway); });
    ASSERT_FALSE(frames.empty());
    if (c.connection_ends) {
      EXPECT_EQ(frames.back().type, kGoaway);
      EXPECT_TRUE(client.closed_by_server());
      continue;
    }
    ASSERT_EQ(frames.back().type, kRstStream);
    EXPECT_EQ(frames.back().stream, 1u);
    EXPECT_EQ(error_code_of(frames.back()), 0x8u);  // CANCEL
    // Only the stream was cut: the connection answers the next request.
    const std::string next =
        frame(kHeaders, kEndHeaders | kEndStream, 3, head_block(false, "/health"));
    ASSERT_TRUE(client.send(next));
    // The stream id is checked along with the flag because the same bit means acknowledgement on a
    // SETTINGS frame, which travels on stream 0.
    const auto answer =
        reader.until([](const Frame& f) { return f.stream == 3 && (f.flags & kEndStream) != 0; });
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().type, kData);
    EXPECT_EQ(answer.back().payload, R"({"status":"ok"})");
  }
  // None of the cut requests reached the handler.
  EXPECT_EQ(f.seen->requests.load(), 0);

  // A body trickled in within the time is answered.
  RawClient client(server.port());
  FrameReader reader(client);
  ASSERT_TRUE(client.send(opening() + post_head + frame(kData, 0, 1, "ab")));
  // Half of the 200 ms request timeout, which leaves slack on a slow machine.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send(frame(kData, kEndStream, 1, "cd")));
  const auto answer =
      reader.until([](const Frame& f) { return f.stream == 1 && (f.flags & kEndStream) != 0; });
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().type, kData);
  EXPECT_TRUE(answer.back().payload.ends_with("body=abcd")) << answer.back().payload;
}

TEST(Http2, NoTimeoutCutsAnAnswerBeingWrittenAndIdlenessEndsTheConnection) {
  Fixture f;
  // The 80 ms between pieces is longer than the 50 ms request timeout, and the gaps between four
  // pieces add up to more than the 200 ms idle timeout. Either timer, if left running during the
  // answer, would cut it.
  f.stream = std::make_shared<TickStream>(4, 4, 80ms);
  ServerOptions options;
  options.request_timeout = 50ms;
  options.idle_timeout = 200ms;
  TestServer server(make_router(f), options);
  RawClient client(server.port());
  FrameReader reader(client);
  ASSERT_TRUE(client.send(
      opening() + frame(kHeaders, kEndHeaders | kEndStream, 1, head_block(false, "/stream"))));
  const auto frames =
      reader.until([](const Frame& f) { return f.stream == 1 && (f.flags & kEndStream) != 0; });
  std::string body;
  for (const auto& f : frames) {
    EXPECT_FALSE(is(f, kRstStream) || is(f, kGoaway));
    if (is(f, kData) && f.stream == 1) body += f.payload;
  }
  EXPECT_EQ(body, "bbbbccccddddeeee");
  EXPECT_EQ(f.stream->abandons.load(), 0);
  // With its last stream done and the client silent, the connection is closed.
  const auto rest = reader.until([](const Frame&) { return false; });
  for (const auto& f : rest) EXPECT_FALSE(is(f, kRstStream)) << f.stream;
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace http::testing
