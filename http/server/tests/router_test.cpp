/*
 * Exercises routing, middleware order and header lookup without a socket: each case builds a
 * request by hand, drives the router's coroutine to its end on a private io_context and compares
 * the response. The handlers echo a word of their own with the method and target, so a body shows
 * which route answered and what request reached it. Layers record their names in a shared trace on
 * the way in and in a header on the way out, which makes both orders visible.
 */
#include "http/server/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace http {
namespace {

// Blocks until the router's coroutine ends, because io.run() returns once no work is left; by then
// `out` is set unless the coroutine threw. The original exception is dropped and a fixed
// runtime_error takes its place. The completion can capture `out` by reference since it runs
// inside io.run(), while the local still exists.
Response run(const Router& router, Request request) {
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(io, router.handle(std::move(request)), [&](std::exception_ptr e, Response r) {
    if (!e) out = std::move(r);
  });
  io.run();
  if (!out) throw std::runtime_error("the router failed");
  return std::move(*out);
}

// Splits off the path as a parsed request would have it: "/health?probe=1" gives "/health".
// Without a '?', find returns npos and substr keeps the whole target.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  return r;
}

// The coroutine reads `word` through the lambda object, not from its own frame, so the handler
// must outlive the call it started. Here the router under test holds it until run() returns.
Handler says(std::string word) {
  return [word](Request req) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "text/plain", word + " " + req.method + " " + req.target);
  };
}

TEST(Router, ExactPathsNestingAndTheDefaultAnswers) {
  Router inner;
  inner.get("/api/info", says("info"));
  Router deeper;
  deeper.fallback(says("deeper"));
  Router api;
  api.fallback(says("api"));
  Router router;
  router.get("/", says("root"))
      .get("/health", says("health"))
      .nest("/api", std::move(api))
      .nest("/api/v2", std::move(deeper))
      .nest("/docs", std::move(inner));
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // The table pins the matching rules: a HEAD request is served by the GET route, methods and
  // paths compare case-sensitively, and a trailing slash makes a different path. A nested prefix
  // matches whole segments, so "/apis" misses "/api", and the longer prefix wins, so "/api/v2/x"
  // goes to `deeper` while "/api/v20" stays with `api`.
  const Case cases[] = {
      {"GET", "/", 200, "root GET /"},
      {"GET", "/health", 200, "health GET /health"},
      {"HEAD", "/health", 200, "health HEAD /health"},
      {"GET", "/health?probe=1", 200, "health GET /health?probe=1"},
      {"POST", "/health", 405, ""},
      {"get", "/health", 405, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/HEALTH", 404, ""},
      {"GET", "/nowhere", 404, ""},
      {"POST", "/nowhere", 404, ""},
      {"POST", "/api", 200, "api POST /api"},
      {"DELETE", "/api/a/b?c", 200, "api DELETE /api/a/b?c"},
      {"GET", "/apis", 404, ""},
      {"GET", "/api/v2", 200, "deeper GET /api/v2"},
      {"GET", "/api/v2/x", 200, "deeper GET /api/v2/x"},
      {"GET", "/api/v20", 200, "api GET /api/v20"},
      // A nested router without a matching route answers with its own fallback.
      {"GET", "/docs/other", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = run(router, request(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(res.header("allow"), "GET, HEAD");
      EXPECT_EQ(res.headers.size(), 1u);
    } else if (c.status == 404) {
      EXPECT_TRUE(res.headers.empty());
    }
  }
}

TEST(Router, LayersWrapEverythingAndTheLaterOnesRunFirst) {
  auto trace = std::make_shared<std::vector<std::string>>();
  // Each call makes one middleware, all writing to the same trace. The name is recorded before the
  // stop check, so a layer that refuses a request still appears in the trace.
  auto layer = [trace](std::string name) -> Middleware {
    return [trace, name](Request req, Handler next) -> asio::awaitable<Response> {
      trace->push_back(name);
      // Returning without calling `next` keeps the inner layers and the route from running, which
      // is why the stopped case traces only "second".
      if (req.header("x-stop")) co_return Response::empty(401);
      auto task = next(std::move(req));
      Response res = co_await std::move(task);
      res.headers.push_back(Header{"x-layer", name});
      co_return res;
    };
  };
  Router inner;
  inner.fallback(says("inner")).layer(layer("gate"));
  Router router;
  // The layer added last is outermost: a request passes "second", then "first", then the nested
  // router's own "gate".
  router.get("/page", says("page"))
      .nest("/mcp", std::move(inner))
      .layer(layer("first"))
      .layer(layer("second"));

  struct Case {
    std::string target;
    bool stop;
    unsigned status;
    std::vector<std::string> trace;
  };
  // Even a path without a route passes both outer layers before its 404, so a layer can guard or
  // log unrouted requests too.
  const Case cases[] = {
      {"/page", false, 200, {"second", "first"}},
      {"/mcp/x", false, 200, {"second", "first", "gate"}},
      {"/unknown", false, 404, {"second", "first"}},
      {"/mcp", true, 401, {"second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    trace->clear();
    Request req = request("POST", c.target);
    // "/page" has only a GET route, and a POST would give 405 instead of the expected 200.
    if (req.path == "/page") req.method = "GET";
    if (c.stop) req.headers.push_back(Header{"X-Stop", "1"});
    auto res = run(router, std::move(req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(*trace, c.trace);
  }
  // The inner layer answers first, so the outer layers see its header first.
  auto res = run(router, request("GET", "/mcp/y"));
  // Four headers are the content type set by the handler, at index 0, plus one x-layer from each
  // of the three layers.
  ASSERT_EQ(res.headers.size(), 4u);
  EXPECT_EQ(res.headers[1].value, "gate");
  EXPECT_EQ(res.headers[2].value, "first");
  EXPECT_EQ(res.headers[3].value, "second");
}

TEST(Router, ACustomFallbackTakesEveryMethodOfUnroutedPaths) {
  Router router;
  router.get("/page", says("page")).fallback(says("fallback"));
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    auto res = run(router, request(method, "/elsewhere"));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, std::string("fallback ") + method + " /elsewhere");
  }
  // A route's own path still refuses other methods rather than falling back.
  EXPECT_EQ(run(router, request("POST", "/page")).status, 405u);
}

TEST(Message, HeadersAreFoundWithoutRegardToCase) {
  Request req;
  req.headers = {{"Host", "a"}, {"X-Thing", "1"}, {"x-thing", "2"}};
  EXPECT_EQ(req.header("host"), "a");
  // With duplicate names the first one in order is returned, "1" and not "2".
  EXPECT_EQ(req.header("X-THING"), "1");
  EXPECT_FALSE(req.header("X-Thin"));

  EXPECT_TRUE(same_name("Content-Type", "content-type"));
  EXPECT_FALSE(same_name("Content-Type", "Content-Typo"));
  EXPECT_FALSE(same_name("a", "ab"));
  // Only letters fold: a fold by the 0x20 bit alone would take '[' for '{'.
  EXPECT_FALSE(same_name("[", "{"));

  auto res = Response::with_body(201, "application/json", "{}");
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.header("content-type"), "application/json");
  // set() replaces a header whose name matches in any case and appends one that is missing, so the
  // count goes from one to two, not three.
  res.set("CONTENT-TYPE", "text/plain").set("Allow", "GET");
  ASSERT_EQ(res.headers.size(), 2u);
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(res.header("allow"), "GET");
  auto empty = Response::empty(204);
  EXPECT_EQ(empty.status, 204u);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());
}

}  // namespace
}  // namespace http
