/*
 * Runs the server on a real port and checks its HTTP/1 behaviour from the client's end of a raw
 * socket: routing, framing, limits, timeouts, streaming and disconnects. Each test fills a
 * Fixture, builds a router from it, starts a TestServer and talks to it through a RawClient.
 * Handlers report back through the objects the fixture shares with them. A stream must be put in
 * the fixture before `make_router` is called, since the handlers copy the pointers at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server/router.hpp"
#include "http/server/server.hpp"
#include "http/server/tests/body_streams.hpp"
#include "http/server/tests/test_server.hpp"

namespace http::testing {
namespace {

using namespace std::chrono_literals;

// The body is 15 bytes long, the Content-Length that the HEAD case below expects.
asio::awaitable<Response> health(Request) {
  co_return Response::with_body(200, "application/json", R"({"status":"ok"})");
}

// Large enough to overflow the socket buffers many times, patterned so a byte out of place shows.
std::string big_body() {
  std::string body(3 * 1024 * 1024, '\0');
  // Since 7 and 26 share no factor, the pattern (a, h, o, v, c, ...) goes through all 26 letters
  // before repeating, so a shift by fewer than 26 bytes changes every position.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// State shared between a test and the handlers of its router. `stream` and `ready` stay null
// unless the test sets them, and then serve the /stream and /ready routes.
struct Fixture {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<TickStream> stream;
  std::shared_ptr<BodyStream> ready;
};

Router make_router(const Fixture& f) {
  Router upload;
  // As a fallback this answers every method and every path under /upload. It echoes method and
  // body, so a test can tell exactly what reached the handler.
  upload.fallback([seen = f.seen](Request r) -> asio::awaitable<Response> {
    seen->body_too_large = r.body_too_large;
    co_return Response::with_body(r.body_too_large ? 413 : 200, "text/plain",
                                  r.method + " " + r.body);
  });
  Router r;
  r.get("/health", health);
  r.get("/slow", [](Request) -> asio::awaitable<Response> {
    co_await sleep_for(150ms);
    co_return Response::with_body(200, "text/plain", "slow");
  });
  r.get("/big", [](Request) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "application/octet-stream", big_body());
  });
  r.get("/fast", [](Request) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "text/plain", "fast");
  });
  r.get("/echo", [](Request req) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "text/plain", req.target);
  });
  // Every request to this route gets the same stream object, which does not rewind, so a test asks
  // for it once per fixture.
  r.get("/stream", [stream = f.stream](Request) -> asio::awaitable<Response> {
    Response res;
    res.headers.push_back(Header{"Content-Type", "text/event-stream"});
    res.stream = stream;
    co_return res;
  });
  r.get("/ready", [stream = f.ready](Request) -> asio::awaitable<Response> {
    Response res;
    res.headers.push_back(Header{"Content-Type", "text/event-stream"});
    res.stream = stream;
    co_return res;
  });
  r.get("/throw", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    // Never reached, but it makes the lambda a coroutine: the exception then comes out when the
    // task is awaited, not from the call that creates it.
    co_return Response::empty(200);
  });
  r.get("/wait-gone", [seen = f.seen](Request req) -> asio::awaitable<Response> {
    // Counted before the wait, so a test can tell that the handler is running before it
    // disconnects.
    ++seen->requests;
    // Gives up after 500 waits of 10 ms, about five seconds, so a signal that is never raised
    // fails the test instead of hanging it.
    for (int i = 0; i < 500 && !req.closed->cancelled(); ++i) co_await sleep_for(10ms);
    seen->closed_raised = req.closed->cancelled();
    co_return Response::empty(204);
  });
  r.nest("/upload", std::move(upload));
  return r;
}

std::string get(const std::string& path, const std::string& extra = "") {
  // `extra` must consist of whole header lines, each with its own line end, because only the blank
  // line that ends the head is added after it.
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(Http1, RoutesAnswerOverOneKeptAliveConnection) {
  Fixture f;
  TestServer server(make_router(f));
  RawClient client(server.port());
  // `head` marks answers that carry a Content-Length but no body. An empty `allow` means that the
  // header must be absent.
  struct Case {
    std::string request;
    bool head;
    unsigned status;
    std::string body;
    std::optional<std::string> allow;
  };
  // All cases share one connection, so an answer with wrong framing also upsets the cases after
  // it. The refused POST carries a body for the same reason: if its "hi" were left unread, it
  // would run into the DELETE request that follows.
  const Case cases[] = {
      {get("/health"), false, 200, R"({"status":"ok"})", std::nullopt},
      {"HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "", std::nullopt},
      {"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", false, 405, "",
       "GET, HEAD"},
      {"DELETE /health HTTP/1.1\r\nHost: t\r\n\r\n", false, 405, "", "GET, HEAD"},
      {get("/health/"), false, 404, "", std::nullopt},
      {get("/Health"), false, 404, "", std::nullopt},
      {get("/echo?a=1&b=/x"), false, 200, "/echo?a=1&b=/x", std::nullopt},
      {"PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", false, 200, "PUT abc",
       std::nullopt},
      {"POST /upload/deeper HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", false, 200, "POST ",
       std::nullopt},
      {get("/uploads"), false, 404, "", std::nullopt},
      {get("/throw"), false, 500, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.send(c.request));
    auto res = client.read_response(c.head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Allow"), c.allow);
    if (c.head) {
      EXPECT_EQ(res->header("Content-Length"), "15");
    }
    // The server must not add these headers by itself; no handler here sets them.
    for (const char* added : {"Cache-Control", "Set-Cookie", "Access-Control-Allow-Origin"}) {
      EXPECT_FALSE(res->header(added)) << added;
    }
  }
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  TestServer server(make_router(f));
  RawClient client(server.port());
  // The slow answer is made first; the fast ones must still wait their turn.
  ASSERT_TRUE(client.send(get("/slow") + get("/fast") + "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" +
                          get("/echo?third")));
  // Each body identifies its request, so a swapped pair shows. Stray body bytes after the HEAD
  // answer would spoil the reading of the fourth one.
  const std::pair<const char*, bool> expected[] = {
      {"slow", false}, {"fast", false}, {"", true}, {"/echo?third", false}};
  for (const auto& [body, head] : expected) {
    auto res = client.read_response(head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, body);
  }
}

TEST(Http1, HeadAndBodyLimitsAreEnforced) {
  Fixture f;
  ServerOptions options;
  options.header_limit = 1024;
  options.body_limit = 16;
  TestServer server(make_router(f), options);
  struct Case {
    std::string request;
    unsigned status;
    bool too_large;
    bool closes;
  };
  const std::string at_limit(16, 'x');
  // Chunk sizes are hexadecimal: "10" is 16 bytes, just at the limit, while "a" and "7" add up to
  // 17, one over it, though neither chunk is too long alone. The padded heads come to 942 and 1142
  // bytes, on either side of the 1024 limit.
  const Case cases[] = {
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" + at_limit, 200, false,
       false},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n" + at_limit + "y", 413, true,
       true},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n" +
           at_limit + "\r\n0\r\n\r\n",
       200, false, false},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n",
       413, true, true},
      {get("/health", "X-Pad: " + std::string(900, 'p') + "\r\n"), 200, false, false},
      {get("/health", "X-Pad: " + std::string(1100, 'p') + "\r\n"), 431, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    // The flag is shared by all cases and /health never writes it, so the true left by the
    // oversized chunked upload would fail the cases after it.
    f.seen->body_too_large = false;
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200 && c.request.starts_with("POST")) {
      EXPECT_EQ(res->body, "POST " + at_limit);
    }
    if (c.status == 413) {
      // The handler did run, but with an empty body, so only the method is echoed.
      EXPECT_EQ(res->body, "POST ");
    }
    EXPECT_EQ(f.seen->body_too_large.load(), c.too_large);
    EXPECT_EQ(res->header("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // A second answer on the same connection shows that the server consumed exactly the first
      // request, up to its last byte.
      ASSERT_TRUE(client.send(get("/fast")));
      auto again = client.read_response();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "fast");
    }
  }
}

TEST(Http1, MalformedRequestsGetBadRequestAndAClose) {
  Fixture f;
  TestServer server(make_router(f));
  // Each case needs a connection of its own, since the server closes after the error. The chunked
  // case has a valid head and fails only once its body is read; the "HTTP/2.0" one is a request
  // line without the HTTP/2 preface, so it is handled as HTTP/1.
  const std::pair<std::string, unsigned> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: nope\r\n\r\n", 400},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /health HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"GET /health HTTP/1.1 trailing\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(Http1, Http10ClosesUnlessAskedToKeepAlive) {
  Fixture f;
  TestServer server(make_router(f));
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /fast HTTP/1.0\r\n\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "fast");
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    RawClient client(server.port());
    // The second round is the real check: it works only if the connection stayed open after the
    // first answer.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.send("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto res = client.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "fast");
      EXPECT_EQ(res->header("Connection"), "keep-alive");
    }
  }
  {
    // HTTP/1.1 closes when the client says so.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/fast", "Connection: close\r\n")));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Fixture f;
  TestServer server(make_router(f));
  RawClient client(server.port());
  // The body is held back until the interim answer has been read. A server that waited for the
  // body first would leave both sides waiting.
  ASSERT_TRUE(client.send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.send("data"));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST data");
}

TEST(Http1, SlowAndSilentClientsAreCutOff) {
  Fixture f;
  ServerOptions options;
  options.request_timeout = 300ms;
  options.idle_timeout = 300ms;
  TestServer server(make_router(f), options);
  // The silent client runs into the idle limit, the other two into the request limit, which starts
  // with the first byte and covers head and body.
  const std::string cases[] = {
      "",                                     // connects and says nothing
      "GET /health HTTP/1.1\r\nHost: t\r\n",  // a head that never ends
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",  // a short body
  };
  for (const auto& partial : cases) {
    SCOPED_TRACE(partial);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(partial));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_server());
    // Far above the 300 ms limits, to allow for a busy machine, yet far below the default limits
    // of 30 and 75 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  // A request trickled in within the limit is still answered, and the idle limit applies again
  // only once the answer is out.
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /fa"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send("st HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fast");
}

TEST(Http1, NoTimeoutCutsAResponseBeingWritten) {
  Fixture f;
  // Six pieces 100 ms apart take over half a second, and each single gap is already twice the 50
  // ms limits set below.
  f.stream = std::make_shared<TickStream>(5, 6, 100ms);
  ServerOptions options;
  options.request_timeout = 50ms;
  options.idle_timeout = 50ms;
  TestServer server(make_router(f), options);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/stream")));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(res->header("Content-Length"));
  // TickStream counts a piece before choosing its letter, so the first piece is made of "b", not
  // "a", and the sixth of "g".
  EXPECT_EQ(res->body, "bbbbbcccccdddddeeeeefffffggggg");
  // A stream that ran to its own end must not be told that the client left.
  EXPECT_EQ(f.stream->abandons.load(), 0);
}

TEST(Http1, StreamedBodiesArriveAsTheyAreMade) {
  Fixture f;
  f.stream = std::make_shared<TickStream>(3, -1, 20ms);
  TestServer server(make_router(f));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/stream")));
  // The body never ends, so the test reads the head and then single chunks; waiting for a whole
  // response would not finish.
  auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  // An endless body: each piece must reach the client on its own.
  for (const char* expected : {"bbb", "ccc", "ddd"}) {
    auto piece = client.read_chunk();
    ASSERT_TRUE(piece);
    EXPECT_EQ(*piece, expected);
  }
}

// Pieces made one by one, and pieces of which the first is there at once.
TEST(Http1, Http10StreamsAreDelimitedByTheClose) {
  Fixture f;
  // HTTP/1.0 has no chunked coding, so only the close can mark the end of a body of unknown
  // length. That is why the server must answer "close" although the request asks for keep-alive.
  f.stream = std::make_shared<TickStream>(2, 3, 0ms);
  // The first piece is there at once and the other two are awaited, so both ways of sending are
  // covered.
  f.ready = std::make_shared<ReadyStream>(std::vector<std::string>{"ab", "cd", "ef"}, 1);
  for (const auto& [path, body] : {std::pair{"/stream", "bbccdd"}, std::pair{"/ready", "abcdef"}}) {
    SCOPED_TRACE(path);
    TestServer server(make_router(f));
    RawClient client(server.port());
    ASSERT_TRUE(
        client.send(std::string("GET ") + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->header("Transfer-Encoding"));
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_EQ(res->body, body);
  }
}

// A piece that is there at once goes out with the head, and the end of a body known to end goes
// out with its last piece: whichever way the pieces come, the client reads the same chunks, the
// body's end, and then the next answer on the same connection.
TEST(Http1, StreamPiecesReadyAtOnceAndAKnownEndFrameAsAnyOther) {
  // `waits_from` is the index of the first piece that has to be awaited: 3 for three pieces means
  // that none is, 0 that all are.
  struct Case {
    const char* why;
    std::vector<std::string> pieces;
    std::size_t waits_from;
  };
  const Case cases[] = {
      {"every piece there at once", {"one", "two", "three"}, 3},
      {"the first there at once, the rest awaited", {"one", "two", "three"}, 1},
      {"every piece awaited", {"one", "two"}, 0},
      {"no piece at all", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    auto stream = std::make_shared<ReadyStream>(c.pieces, c.waits_from);
    f.ready = stream;
    TestServer server(make_router(f));
    RawClient client(server.port());
    // The second request is sent along with the first, so its answer can only be read correctly if
    // the stream's end was framed properly.
    ASSERT_TRUE(client.send(get("/ready") + get("/fast")));
    auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
    for (const auto& expected : c.pieces) {
      auto piece = client.read_chunk();
      ASSERT_TRUE(piece);
      EXPECT_EQ(*piece, expected);
    }
    auto end = client.read_chunk();
    ASSERT_TRUE(end);
    // The chunk of size zero that ends a chunked body is read as an empty string.
    EXPECT_EQ(*end, "");
    auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fast");
    // The server asks for a ready piece once, to send with the head.
    EXPECT_EQ(stream->readied.load(), c.waits_from > 0 && !c.pieces.empty() ? 1 : 0);
  }
}

TEST(Http1, HeadOfAStreamSendsNoBodyAndLetsTheStreamGo) {
  Fixture f;
  // Endless and without pauses, so a server that tried to run the body for a HEAD request would
  // never get to the second answer.
  f.stream = std::make_shared<TickStream>(2, -1, 0ms);
  TestServer server(make_router(f));
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" + get("/fast")));
  auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fast");
  // The stream is released without being asked for a single piece, and is told so exactly once.
  EXPECT_EQ(f.stream->calls.load(), 0);
  EXPECT_EQ(f.stream->abandons.load(), 1);
}

TEST(Http1, AClientThatLeavesMidStreamAbandonsItOnceAndRaisesClosed) {
  Fixture f;
  f.stream = std::make_shared<TickStream>(4, -1, 10ms);
  TestServer server(make_router(f));
  {
    // The inner scope ends the client's life in the middle of the stream, which is how it leaves.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/stream")));
    ASSERT_TRUE(client.read_head());
    ASSERT_TRUE(client.read_chunk());
  }
  EXPECT_TRUE(eventually([&] { return f.stream->abandons.load() > 0; }));
  // Leaves time for a wrongly repeated call to show before the count is compared with one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.stream->abandons.load(), 1);
  // No piece is asked for once the stream was abandoned and its pending call returned.
  const int calls = f.stream->calls.load();
  // Ten times the stream's 10 ms gap, so a producer still being asked would raise the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.stream->calls.load(), calls);
}

TEST(Http1, AClientThatLeavesRaisesClosedWhileTheHandlerRuns) {
  Fixture f;
  TestServer server(make_router(f));
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/wait-gone")));
    // Leaving before the handler has started would not test a disconnect during its run.
    ASSERT_TRUE(eventually([&] { return f.seen->requests.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return f.seen->closed_raised.load(); }));

  // A client that stays is not taken for gone, and its pipelined request is kept for later.
  f.seen->closed_raised = false;
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/wait-gone")));
  // The counter still holds the first client's request, so the second handler is running once it
  // reads 2.
  ASSERT_TRUE(eventually([&] { return f.seen->requests.load() == 2; }));
  ASSERT_TRUE(client.send(get("/fast")));
  std::this_thread::sleep_for(100ms);
  // The handler is still in its wait loop and would have ended it within about 10 ms of a raised
  // signal, so the 100 ms above are enough to see a false alarm.
  EXPECT_FALSE(f.seen->closed_raised.load());
}

TEST(Http1, AClientThatShutsItsSideIsAnsweredAndClosedWithoutWaitingForIdleness) {
  Fixture f;
  ServerOptions options;
  // Much longer than the 3 seconds allowed below, so a server that closed only through the idle
  // limit fails the test.
  options.idle_timeout = 20s;
  TestServer server(make_router(f), options);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"));
  // Only the sending side is shut, so the server meets the end of input while the client can still
  // receive; it must not take this for a client that is gone.
  client.shutdown_sending();
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "PUT body");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http1, AnAnswerLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  Fixture f;
  TestServer server(make_router(f));
  RawClient client(server.port(), 4096);
  ASSERT_TRUE(client.send(get("/big") + get("/fast")));
  auto big = client.read_response();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200u);
  // Compared inside EXPECT_TRUE so that a failure prints the size received instead of two bodies
  // of 3 MiB.
  EXPECT_TRUE(big->body == big_body()) << "got " << big->body.size() << " bytes";
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fast");
}

TEST(Http1, AReaderThatFallsBehindHoldsTheProducerBack) {
  Fixture f;
  // Pieces of 64 KiB with no pause between them, so only the server's own restraint limits the
  // count. The bound of 300 calls below amounts to under 19 MiB.
  f.stream = std::make_shared<TickStream>(64 * 1024, -1, 0ms);
  TestServer server(make_router(f));
  RawClient client(server.port(), 4096);
  ASSERT_TRUE(client.send(get("/stream")));
  // The client reads nothing: once the socket buffers are full, no further piece is asked for.
  ASSERT_TRUE(eventually([&] { return f.stream->calls.load() > 0; }));
  // A round counts as settled when the number of calls equals that of the round before and does
  // not change during a 200 ms sleep. Starting from -1 means that the first round can never pass.
  int before = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = f.stream->calls.load();
        std::this_thread::sleep_for(200ms);
        const bool settled = now == before && now == f.stream->calls.load();
        before = now;
        return settled;
      },
      10s));
  // Loopback buffers hold a few megabytes at most; an unchecked producer would make thousands.
  EXPECT_LT(f.stream->calls.load(), 300);
  // A client that reads slowly is still connected, so its stream must not be abandoned.
  EXPECT_EQ(f.stream->abandons.load(), 0);
}

}  // namespace
}  // namespace http::testing
