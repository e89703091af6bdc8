/*
 * Drives the endpoint mostly in process: a test hands a hand-made request to an Endpoint, gets the
 * response head back, and pulls a streamed body piece by piece until it ends. The Endpoint's
 * factory gives each handler the same gate and probe, so the test thread can watch and hold up
 * tools running on the runtime. Handshake tests open a session first and send its id with later
 * requests; requests of the newest revision carry their claim in the body and need none. One test
 * goes through the real server on a socket, where the kernel's buffers count too.
 */
#include "mcp/http/streamable_http.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "http/server/tests/test_server.hpp"
#include "mcp/tests/test_handler.hpp"

namespace mcp {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;

// What the tools below leave behind for the test to look at.
struct Probe {
  // The counters are atomic because a tool runs on the runtime's threads while the test thread
  // polls them.
  std::atomic<int> floods_done{0};
  std::atomic<std::uint64_t> flood_sent{0};  // progress notes the stream accepted
  std::atomic<bool> flood_saw_cancel{false};
};

// The library's test tools, plus `flood` (sends `n` progress notes as fast as it can) and `head`
// (answers the Authorization header of the HTTP request that carried the call).
class HttpTestHandler : public testing::TestHandler {
 public:
  // The factory sets this before the handler is handed out; `flood` uses it without a null check.
  std::shared_ptr<Probe> probe;

  // Only `flood` and `head` are answered here. Other names, known or not, go to the base class,
  // which supplies `echo`, `slow` and `block` and the error for an unknown tool.
  asio::awaitable<Answer<CallToolResult>> call_tool(CallToolRequest request,
                                                    RequestContext context) override {
    if (request.name == "flood") {
      // A get that fails leaves its variable alone, so a call without arguments sends no notes and
      // still answers "flooded".
      std::uint64_t n = 0;
      bool paced = false;
      if (request.arguments) {
        const auto ignored = (*request.arguments)["n"].get_uint64().get(n);
        (void)ignored;
        const auto unpaced = (*request.arguments)["paced"].get_bool().get(paced);
        (void)unpaced;
      }
      for (std::uint64_t i = 1; i <= n; ++i) {
        // Once the request is cancelled a note goes nowhere and still succeeds.
        const bool live = !context.cancelled();
        auto sent = co_await context.notify_progress(static_cast<double>(i), static_cast<double>(n),
                                                     std::nullopt);
        // `live` was read before the send, so a note whose send began before the cancellation is
        // counted even if the cancellation lands while it is under way.
        if (sent && live) ++probe->flood_sent;
        // `paced` lets the stream's writer run between two notes and stops once cancelled, as a
        // real producer would.
        if (paced) {
          if (context.cancelled()) break;
          auto executor = co_await asio::this_coro::executor;
          // A post does not resume the coroutine inline but queues it on the executor, which gives
          // other work there, such as the stream's writer, its turn.
          co_await asio::post(executor, asio::use_awaitable);
        }
      }
      // The flag has to be stored before the count goes up: tests wait on `floods_done` and then
      // read the flag, and in the other order they could see a stale false.
      probe->flood_saw_cancel = context.cancelled();
      ++probe->floods_done;
      co_return CallToolResult::success("flooded");
    }
    if (request.name == "head") {
      std::string authorization = "none";
      if (context.http) {
        // The name is matched in this exact spelling, and the last match wins. With a request head
        // the answer reads like "POST /mcp?x=1 Bearer abc"; without one it is plain "none".
        for (const auto& [name, value] : context.http->headers)
          if (name == "Authorization") authorization = value;
        authorization = context.http->method + " " + context.http->target + " " + authorization;
      }
      co_return CallToolResult::success(authorization);
    }
    // Both arguments are moved from here, so the branches that read them have to come before this
    // line.
    auto base = testing::TestHandler::call_tool(std::move(request), std::move(context));
    co_return co_await std::move(base);
  }
};

// The opposite of the default configuration in each mode switch: no sessions, one JSON body for
// each POST, and an empty host list that accepts every Host. Tests that loop over this and the
// default cover both ways of answering.
StreamableHttpConfig lambda_config() {
  StreamableHttpConfig c;
  c.allowed_hosts.clear();
  c.stateful_mode = false;
  c.json_response = true;
  return c;
}

// The endpoint on a runtime of its own, driven request by request.
struct Endpoint {
  // `gate` and `probe` have initialisers of their own, which run before this body, so they are set
  // by the time the factory copies them although they are declared further down.
  explicit Endpoint(StreamableHttpConfig config = {}, SessionManagerOptions options = {}) {
    sessions = make_session_manager(options);
    // The captures are copies of the shared pointers, so handlers of different sessions, or of
    // different requests without sessions, report to the same gate and probe.
    auto factory = [gate = gate, probe = probe]() -> std::shared_ptr<ServerHandler> {
      auto h = std::make_shared<HttpTestHandler>();
      h->gate = gate;
      h->probe = probe;
      return h;
    };
    service = streamable_http_service(factory, sessions, config);
  }

  // Blocks the calling thread until the response head is there. With a streamed answer the tool
  // may still be running when this returns, and its messages are read with `next` or `drain`.
  http::Response call(http::Request request) {
    auto task = service(std::move(request));
    return runtime.block_on(std::move(task));
  }

  // The response must have a stream, as it is dereferenced unchecked. An empty optional marks the
  // end of the stream.
  std::optional<std::string> next(const http::Response& r) {
    auto task = r.stream->next();
    return runtime.block_on(std::move(task));
  }

  // Every piece of a streamed body, to its end.
  std::vector<std::string> drain(const http::Response& r) {
    std::vector<std::string> pieces;
    // A response with a plain body gives no pieces, so a caller can drain whatever it got without
    // asking first.
    if (!r.stream) return pieces;
    while (auto piece = next(r)) pieces.push_back(std::move(*piece));
    return pieces;
  }

  // POSTs an initialize and answers the new session's id.
  std::string open_session(const std::string& version = "2025-11-25") {
    // The session is used straight after this: `kInitialized` is not posted here, and the later
    // requests of these tests are served without it.
    http::Response r = call(post(initialize_body(version)));
    drain(r);
    // A fatal assertion cannot be used in a function that returns a value, so a missing id is
    // recorded as a failure and an empty string is returned.
    EXPECT_TRUE(r.header("Mcp-Session-Id")) << r.status;
    return std::string(r.header("Mcp-Session-Id").value_or(""));
  }

  // The version is pasted in unescaped, so it must not hold characters that JSON would need
  // escaped.
  static std::string initialize_body(const std::string& version, int id = 0) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  }

  // The default Host has a port, which the comparison with "localhost" leaves out. Extra headers
  // are appended and do not replace the default one; use `with` on the finished request to change
  // or drop it.
  static http::Request request(std::string method, std::vector<http::Header> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = "/mcp";
    r.path = "/mcp";
    r.headers = {{"Host", "localhost:8093"}};
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  }

  // Starts with the two media types and the content type the endpoint demands, so a POST passes
  // the header checks unless a test alters them. As in `request`, extra headers are added after
  // the defaults.
  static http::Request post(std::string body, std::vector<http::Header> headers = {}) {
    http::Request r = request("POST");
    r.headers.push_back({"Accept", "application/json, text/event-stream"});
    r.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) r.headers.push_back(std::move(h));
    r.body = std::move(body);
    return r;
  }

  std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<SessionManager> sessions;
  http::Handler service;
  // Members are destroyed in reverse order, so being last means the runtime goes first, while the
  // service, the sessions, the gate and the probe its coroutines may use still exist.
  common::Runtime runtime;
};

// Sets, replaces or (value none) removes a header of a hand-made request.
void with(http::Request& r, const std::string& name, std::optional<std::string> value) {
  // Each header of that name is erased first, so a replacement leaves exactly one. With no value
  // the erasing is all that happens.
  std::erase_if(r.headers, [&](const http::Header& h) { return http::same_name(h.name, name); });
  if (value) r.headers.push_back({name, *value});
}

// The marker keeps a missing header apart from one that is present but empty.
std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.header(name).value_or("<absent>"));
}

// The JSON of a `message` event; empty for anything else.
std::string event_data(const std::string& piece) {
  constexpr std::string_view kHead = "event: message\ndata: ";
  if (!piece.starts_with(kHead) || !piece.ends_with("\n\n")) return "";
  return piece.substr(kHead.size(), piece.size() - kHead.size() - 2);
}

// Keeps the order of arrival and drops retry hints, keep-alive comments and events without data.
std::vector<std::string> messages_of(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces)
    if (auto d = event_data(p); !d.empty()) out.push_back(d);
  return out;
}

// Text that does not parse is recorded as a failure, and an empty object is returned so that the
// caller's lookups miss instead of touching an invalid document.
json::Document parse(const std::string& text) {
  auto d = json::Document::parse(text);
  EXPECT_TRUE(d) << text;
  if (!d) return std::move(*json::Document::parse("{}"));
  return std::move(*d);
}

// Zero stands for no error: a result, which has no `error` member, gives 0, and so does a code
// that is not an integer.
std::int64_t error_code(const std::string& text) {
  auto d = parse(text);
  std::int64_t code = 0;
  if (d.root()["error"]["code"].get_int64().get(code) != simdjson::SUCCESS) return 0;
  return code;
}

// The id comes back as JSON text, so its type shows: the number 7 gives 7, the string call-1 keeps
// its quotes, and a null id gives null, which differs from a missing one.
std::string id_of(const std::string& text) {
  auto d = parse(text);
  json::Element id;
  if (d.root()["id"].get(id) != simdjson::SUCCESS) return "<absent>";
  return json::minified(id);
}

// The view points into the document, which ends with this function, so the text is copied out. A
// response has no method and gives "".
std::string method_of(const std::string& text) {
  auto d = parse(text);
  std::string_view m;
  if (d.root()["method"].get_string().get(m) != simdjson::SUCCESS) return "";
  return std::string(m);
}

// Polls from the calling thread, sleeping 2 ms between tries. The condition is tested before the
// deadline, so one that already holds succeeds whatever the limit; false means time ran out.
bool wait_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// There is no id, which makes this a notification: it gets a bare 202 and no message back.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Some rows break two rules at once, and the status and text show which check came first. A PUT
// without Host gets 400 and not 405; a wrong Accept beats a wrong Content-Type, which beats an
// oversized body; and a GET with a wrong Accept gets 406 although its session id is unknown.
TEST(StreamableHttp, RejectsInTheOrderOfItsChecks) {
  const std::string init = Endpoint::initialize_body("2025-11-25");
  struct Case {
    std::string name;
    std::function<void(StreamableHttpConfig&)> configure;
    std::function<http::Request()> make;
    unsigned status;
    std::string body;   // exact, or empty when only the status is checked
    std::string allow;  // the Allow header, or "<absent>"
  };
  // Builds a POST maker that sets each listed header, or removes it when the value is empty.
  // Captures are by value because the makers run later, from the table. An empty `body` means the
  // initialize message, so a row that needs a truly empty body has to build its own request.
  auto post_with = [init](std::vector<std::pair<std::string, std::optional<std::string>>> set,
                          std::string body = "") {
    return [init, set, body]() {
      http::Request r = Endpoint::post(body.empty() ? init : body);
      for (const auto& [n, v] : set) with(r, n, v);
      return r;
    };
  };
  // The same for requests without a body, starting from one that carries only a Host.
  auto method = [](std::string m,
                   std::vector<std::pair<std::string, std::optional<std::string>>> set = {}) {
    return [m, set]() {
      http::Request r = Endpoint::request(m);
      for (const auto& [n, v] : set) with(r, n, v);
      return r;
    };
  };
  auto keep = [](StreamableHttpConfig&) {};
  // Replaces the whole configuration, unlike the neighbours, which change one setting of the
  // default.
  auto lambda = [](StreamableHttpConfig& c) { c = lambda_config(); };
  // Ten bytes is less than the initialize message, so a POST made from it is over the limit.
  auto small_body = [](StreamableHttpConfig& c) { c.body_limit = 10; };
  auto origins = [](StreamableHttpConfig& c) { c.allowed_origins = {"http://localhost:8093"}; };
  const std::string no_host = "Bad Request: missing Host header";
  const std::string bad_host = "Forbidden: Host header is not allowed";
  const std::string not_acceptable =
      "Not Acceptable: Client must accept both application/json and text/event-stream";
  const std::string bad_type = "Unsupported Media Type: Content-Type must be application/json";
  const std::string absent = "<absent>";

  // In "evil:localhost" the part after the colon is a port, so the name compared is "evil". In
  // "[::1]:8093" the brackets and the port go and "::1" is left, which is listed. A wildcard
  // Accept is not enough, since both media types have to be named, and a media type counts only in
  // front of the parameters, in any letter case.
  const Case cases[] = {
      {"no Host, even on a bad method", keep, method("PUT", {{"Host", std::nullopt}}), 400, no_host,
       absent},
      {"no Host on a POST", keep, post_with({{"Host", std::nullopt}}), 400, no_host, absent},
      {"no Host with every Host allowed", lambda, post_with({{"Host", std::nullopt}}), 400, no_host,
       absent},
      {"foreign Host before the method", keep, method("PUT", {{"Host", "evil.example"}}), 403,
       bad_host, absent},
      {"foreign Host with its port", keep, post_with({{"Host", "evil.example:8093"}}), 403,
       bad_host, absent},
      {"allowed name as the port of another", keep, post_with({{"Host", "evil:localhost"}}), 403,
       bad_host, absent},
      {"localhost with any port", keep, post_with({{"Host", "localhost:9000"}}), 200, "", absent},
      {"bracketed IPv6 loopback", keep, post_with({{"Host", "[::1]:8093"}}), 200, "", absent},
      {"IPv4 loopback without port", keep, post_with({{"Host", "127.0.0.1"}}), 200, "", absent},
      {"any Host when the list is empty", lambda, post_with({{"Host", "evil.example"}}), 200, "",
       absent},
      {"foreign Origin", origins, post_with({{"Origin", "http://evil.example"}}), 403,
       "Forbidden: Origin header is not allowed", absent},
      {"listed Origin", origins, post_with({{"Origin", "http://localhost:8093"}}), 200, "", absent},
      {"any Origin without a list", keep, post_with({{"Origin", "http://evil.example"}}), 200, "",
       absent},
      {"PUT with sessions", keep, method("PUT"), 405, "Method Not Allowed", "GET, POST, DELETE"},
      {"methods are case-sensitive", keep, method("post"), 405, "Method Not Allowed",
       "GET, POST, DELETE"},
      {"GET without sessions", lambda, method("GET", {{"Accept", "text/event-stream"}}), 405,
       "Method Not Allowed", "POST"},
      {"DELETE without sessions", lambda, method("DELETE"), 405, "Method Not Allowed", "POST"},
      {"Accept without event streams", keep, post_with({{"Accept", "application/json"}}), 406,
       not_acceptable, absent},
      {"Accept of anything", keep, post_with({{"Accept", "*/*"}}), 406, not_acceptable, absent},
      {"no Accept", keep, post_with({{"Accept", std::nullopt}}), 406, not_acceptable, absent},
      {"Accept before Content-Type", keep,
       post_with({{"Accept", "text/event-stream"}, {"Content-Type", "text/plain"}}), 406,
       not_acceptable, absent},
      {"Content-Type text", keep, post_with({{"Content-Type", "text/plain"}}), 415, bad_type,
       absent},
      {"no Content-Type", keep, post_with({{"Content-Type", std::nullopt}}), 415, bad_type, absent},
      {"JSON as a parameter only", keep,
       post_with({{"Content-Type", "text/plain; type=application/json"}}), 415, bad_type, absent},
      {"media type in capitals with a charset", keep,
       post_with({{"Content-Type", " Application/JSON ; charset=utf-8"}}), 200, "", absent},
      {"Content-Type before the size", small_body, post_with({{"Content-Type", "text/plain"}}), 415,
       bad_type, absent},
      {"body past the limit", small_body, post_with({}), 413,
       "Payload Too Large: request body exceeds 10 bytes", absent},
      {"body the server would not read", keep,
       [] {
         // The body here is empty and within any limit, so the 413 can only come from the flag.
         // The message still names the configured limit, the default 4194304.
         http::Request r = Endpoint::post("");
         r.body_too_large = true;
         return r;
       },
       413, "Payload Too Large: request body exceeds 4194304 bytes", absent},
      {"no session header", keep, post_with({}, kToolsList), 400,
       "Bad Request: Mcp-Session-Id header is required", absent},
      {"unknown session", keep, post_with({{"Mcp-Session-Id", "0123456789abcdef"}}, kToolsList),
       404, "Not Found: Session not found", absent},
      {"GET without a session", keep, method("GET", {{"Accept", "text/event-stream"}}), 400,
       "Bad Request: Mcp-Session-Id header is required", absent},
      {"GET not accepting event streams", keep,
       method("GET", {{"Accept", "application/json"}, {"Mcp-Session-Id", "x"}}), 406, "", absent},
      {"DELETE without a session", keep, method("DELETE"), 400,
       "Bad Request: Mcp-Session-Id header is required", absent},
      {"DELETE of an unknown session", keep, method("DELETE", {{"Mcp-Session-Id", "nope"}}), 404,
       "Not Found: Session not found", absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamableHttpConfig config;
    c.configure(config);
    // A new endpoint for each row, so a session opened by an accepted initialize cannot affect the
    // next one.
    Endpoint e(config);
    http::Response r = e.call(c.make());
    EXPECT_EQ(r.status, c.status);
    // Rows with a text are refusals made before any JSON-RPC answer, and these are plain text.
    // Rows without one check the status and the Allow header only.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(header(r, "Allow"), c.allow);
    // An accepted initialize answers with a stream, which is read to its end before the endpoint
    // goes away; without a stream this does nothing.
    e.drain(r);
  }
}

// These requests pass the header checks, so the refusal is now a JSON-RPC error. The id is null
// where none could be taken from the body, while the last row has a readable id, 7, which comes
// back although the message is invalid. An array is refused as a whole, even when a message inside
// it claims the newest revision.
TEST(StreamableHttp, MalformedBodiesAreJsonRpcErrorsWithStatus400) {
  struct Case {
    std::string body;
    std::int64_t code;
    std::string id;
  } cases[] = {
      {"{not json", error_code::kParseError, "null"},
      {"", error_code::kParseError, "null"},
      {"[]", error_code::kInvalidRequest, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", error_code::kInvalidRequest, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}])",
       error_code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":7,"method":"tools/list"})", error_code::kInvalidRequest, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // With sessions on, these requests carry no session id, yet they get the JSON error and not
    // the plain text about the missing header: the body is judged before the session is asked for.
    // The answer is also one JSON body where valid requests would get a stream.
    for (const auto& config : {StreamableHttpConfig{}, lambda_config()}) {
      Endpoint e(config);
      http::Response r = e.call(Endpoint::post(c.body));
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
      EXPECT_EQ(error_code(r.body), c.code);
      EXPECT_EQ(id_of(r.body), c.id);
    }
  }
}

// Follows one session through handshake, notification, requests and DELETE, with a second session
// opened beside it to show that ending the first leaves the other alone.
TEST(StreamableHttp, SessionLivesFromInitializeToDelete) {
  Endpoint e;
  http::Response init = e.call(Endpoint::post(Endpoint::initialize_body("2025-06-18")));
  ASSERT_EQ(init.status, 200u);
  const std::string sid = header(init, "Mcp-Session-Id");
  ASSERT_GE(sid.size(), 32u);
  // 0x21 to 0x7E is visible ASCII without the space, so the id can be sent back as a header value
  // unchanged.
  for (char ch : sid) EXPECT_TRUE(ch >= 0x21 && ch <= 0x7E) << sid;
  EXPECT_EQ(header(init, "Content-Type"), "text/event-stream");
  EXPECT_EQ(header(init, "Cache-Control"), "no-cache");
  // Asks a buffering reverse proxy in front of the server to pass each event on at once.
  EXPECT_EQ(header(init, "X-Accel-Buffering"), "no");
  auto pieces = e.drain(init);
  // The stream holds just the reconnection hint and the answer.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "retry: 3000\n\n");
  auto d = parse(event_data(pieces[1]));
  std::string_view version;
  ASSERT_EQ(d.root()["result"]["protocolVersion"].get_string().get(version), simdjson::SUCCESS);
  EXPECT_EQ(version, "2025-06-18");

  // Another handshake is another session, whatever session header it carries.
  const std::string other_init = Endpoint::initialize_body("2025-11-25");
  http::Response again = e.call(Endpoint::post(other_init, {{"Mcp-Session-Id", sid}}));
  e.drain(again);
  const std::string other = header(again, "Mcp-Session-Id");
  EXPECT_EQ(other.size(), sid.size());
  EXPECT_NE(other, sid);

  // A notification has nothing to answer, so even in stream mode the response has neither a stream
  // nor a body.
  http::Response note = e.call(Endpoint::post(
      kInitialized, {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-06-18"}}));
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");
  EXPECT_FALSE(note.stream);

  // The version header is checked against every supported revision, not the negotiated one.
  for (const std::string version : {"", "2025-06-18", "2025-03-26"}) {
    // The empty entry means no version header at all, and a request within a session is served
    // without it.
    std::vector<http::Header> headers = {{"Mcp-Session-Id", sid}};
    if (!version.empty()) headers.push_back({"MCP-Protocol-Version", version});
    http::Response list = e.call(Endpoint::post(kToolsList, headers));
    EXPECT_EQ(list.status, 200u) << version;
    EXPECT_EQ(header(list, "Mcp-Session-Id"), sid);
    auto messages = messages_of(e.drain(list));
    ASSERT_EQ(messages.size(), 1u) << version;
    EXPECT_EQ(id_of(messages[0]), "1");
    auto listed = parse(messages[0]);
    EXPECT_EQ(json::minified(listed.root()["result"]["tools"].at(0)["name"]), R"("echo")");
  }
  // An unsupported date, something that is no date, and a supported one with a letter added: the
  // last shows that the whole value has to match. A refusal does not end the session, as the
  // DELETE below still finds it.
  for (const std::string version : {"2020-01-01", "1.0", "2025-06-18x"}) {
    http::Response bad = e.call(
        Endpoint::post(kToolsList, {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", version}}));
    EXPECT_EQ(bad.status, 400u) << version;
    EXPECT_TRUE(bad.body.starts_with("Bad Request: Unsupported protocol version: " + version))
        << bad.body;
  }

  http::Response ended = e.call(Endpoint::request("DELETE", {{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(ended.status, 200u);
  EXPECT_EQ(ended.body, "");
  // An ended id is treated like one that was not issued, for each of the three methods. The 404 is
  // what tells a client to start again with a new initialize.
  for (const auto& after :
       {Endpoint::post(kToolsList, {{"Mcp-Session-Id", sid}}),
        Endpoint::request("DELETE", {{"Mcp-Session-Id", sid}}),
        Endpoint::request("GET", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}})}) {
    http::Response r = e.call(after);
    EXPECT_EQ(r.status, 404u) << after.method;
    EXPECT_EQ(r.body, "Not Found: Session not found");
  }
  // The other session is untouched.
  http::Response still = e.call(Endpoint::post(kToolsList, {{"Mcp-Session-Id", other}}));
  EXPECT_EQ(still.status, 200u);
  e.drain(still);
}

// The params lack what initialize requires, so the handler's error arrives in a stream with status
// 200. The id travels in the response head, ahead of that stream, so the outcome of the handshake
// has to be known before the head goes out.
TEST(StreamableHttp, FailedHandshakeOpensNoSession) {
  Endpoint e;
  http::Response r =
      e.call(Endpoint::post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Mcp-Session-Id"), "<absent>");
  auto messages = messages_of(e.drain(r));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(error_code(messages[0]), error_code::kInvalidParams);
  EXPECT_EQ(session_count(*e.sessions), 0u);
}

// The token is compared as JSON text, so the number 7 must come back as a number and "tok" with
// its quotes. Without a token the tool's progress is not sent, and the answer is the only message.
TEST(StreamableHttp, ProgressTravelsOnTheRequestsStreamBeforeTheAnswer) {
  struct Case {
    std::string token;  // as written in the request; empty for none
    std::size_t progress_notes;
  } cases[] = {{"7", 1}, {R"("tok")", 1}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Endpoint e;
    const std::string sid = e.open_session();
    // Starts with a comma because it is pasted in behind the arguments; empty, it leaves the
    // params as they are.
    const std::string meta = c.token.empty() ? "" : R"(,"_meta":{"progressToken":)" + c.token + "}";
    http::Response r = e.call(Endpoint::post(
        R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"slow",)"
        R"("arguments":{"ms":20})" +
            meta + "}}",
        {{"Mcp-Session-Id", sid}}));
    ASSERT_EQ(r.status, 200u);
    auto pieces = e.drain(r);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), "retry: 3000\n\n");
    auto messages = messages_of(pieces);
    // The notes come first and the answer is last, so a request with a token gives 1 + 1 = 2
    // messages.
    ASSERT_EQ(messages.size(), c.progress_notes + 1);
    for (std::size_t i = 0; i < c.progress_notes; ++i) {
      EXPECT_EQ(method_of(messages[i]), "notifications/progress");
      auto note = parse(messages[i]);
      EXPECT_EQ(json::minified(note.root()["params"]["progressToken"]), c.token);
    }
    EXPECT_EQ(id_of(messages.back()), R"("call-1")");
    EXPECT_NE(messages.back().find("slept 20"), std::string::npos) << messages.back();
    // Nothing but events and comments travel on the stream.
    for (const auto& p : pieces)
      EXPECT_TRUE(!event_data(p).empty() || p.starts_with(":") || p.starts_with("retry: ")) << p;
  }
}

TEST(StreamableHttp, QuietStreamsCarryKeepAliveComments) {
  StreamableHttpConfig config;
  // Far shorter than the 200 ms the tool sleeps, so several comments fall due while it runs.
  config.sse_keep_alive = 10ms;
  Endpoint e(config);
  const std::string sid = e.open_session();

  // While a request runs.
  http::Response r = e.call(
      Endpoint::post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow",)"
                     R"("arguments":{"ms":200}}})",
                     {{"Mcp-Session-Id", sid}}));
  auto pieces = e.drain(r);
  // The least that can arrive is the hint, one keep-alive and the answer; the number of comments
  // in between depends on timing and is left open.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces.front(), "retry: 3000\n\n");
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), ": keepalive\n\n"), pieces.end());
  EXPECT_EQ(id_of(event_data(pieces.back())), "2");

  // On the standalone stream, which carries nothing else.
  http::Response get =
      e.call(Endpoint::request("GET", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}));
  ASSERT_EQ(get.status, 200u);
  EXPECT_EQ(header(get, "Content-Type"), "text/event-stream");
  EXPECT_EQ(header(get, "Mcp-Session-Id"), sid);
  // The very first piece is already a keep-alive, so unlike the stream of a POST this one does not
  // begin with a retry hint.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.next(get), ": keepalive\n\n");
  // After this the stream reports its end at once instead of waiting for the next keep-alive.
  get.stream->abandon();
  EXPECT_EQ(e.next(get), std::nullopt);
}

TEST(StreamableHttp, OneStandaloneStreamPerSessionUntilItEnds) {
  Endpoint e;
  const std::string sid = e.open_session();
  auto get = [&] {
    return e.call(
        Endpoint::request("GET", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}));
  };
  http::Response first = get();
  EXPECT_EQ(first.status, 200u);
  // `first` stays in scope to the end of the test, so it holds the slot until `abandon` is called
  // and not merely until its response is destroyed.
  EXPECT_EQ(get().status, 409u);
  // The client going away frees the slot.
  first.stream->abandon();
  http::Response second = get();
  EXPECT_EQ(second.status, 200u);
  // So does the connection closing.
  auto closed = std::make_shared<common::CancelSignal>();
  second.stream->abandon();
  http::Request third_request =
      Endpoint::request("GET", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}});
  // The signal stands for the connection: cancelling it ends the stream without a call on the
  // stream itself.
  third_request.closed = closed;
  http::Response third = e.call(third_request);
  EXPECT_EQ(third.status, 200u);
  closed->cancel();
  EXPECT_EQ(e.next(third), std::nullopt);
  // Once the cancelled stream has reported its end the slot must be free again, or this GET would
  // get 409.
  http::Response fourth = get();
  EXPECT_EQ(fourth.status, 200u);
  // Ending the session ends its stream.
  EXPECT_EQ(e.call(Endpoint::request("DELETE", {{"Mcp-Session-Id", sid}})).status, 200u);
  EXPECT_EQ(e.next(fourth), std::nullopt);
}

// The tool `block` waits at the gate until it is released or cancelled, so the test can cut the
// connection at a known point. Both ways of answering have to pass the cancellation on to the
// tool.
TEST(StreamableHttp, ClosedConnectionCancelsTheRunningRequest) {
  for (const auto& config : {StreamableHttpConfig{}, lambda_config()}) {
    SCOPED_TRACE(config.json_response ? "JSON" : "stream");
    Endpoint e(config);
    std::vector<http::Header> headers;
    // Only the configuration with sessions needs an id; in the other the POST stands alone.
    if (config.stateful_mode) headers.push_back({"Mcp-Session-Id", e.open_session()});
    http::Request request = Endpoint::post(
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"block"}})", headers);
    auto closed = std::make_shared<common::CancelSignal>();
    request.closed = closed;
    // With a JSON answer the call does not return before the tool ends, so it runs on a thread of
    // its own and leaves this one free to cancel.
    auto answer = std::async(std::launch::async, [&] { return e.call(request); });
    // Frees the blocked tool on every way out, so that a failure cannot hang the runtime.
    struct Release {
      // Declared after `answer` and so destroyed before it. The future from `std::async` waits for
      // its thread when destroyed, and with the gate still shut an early return from a failed
      // assertion could wait there without end.
      testing::Gate& gate;
      ~Release() { gate.release(); }
    } release{*e.gate};
    // The tool has to be at the gate before the connection closes; otherwise the cancellation
    // could come before the call has started and this would not test a running request.
    ASSERT_TRUE(wait_until([&] { return e.gate->waiting.load() == 1; }));
    closed->cancel();
    ASSERT_TRUE(wait_until([&] { return e.gate->stopped.load() == 1; }));
    http::Response r = answer.get();
    // What is left on the stream may be a hint or a comment, but not an answer; the check on the
    // body covers the JSON case.
    for (const auto& p : e.drain(r)) EXPECT_EQ(event_data(p), "") << p;
    EXPECT_EQ(r.body.find("released"), std::string::npos);
    e.gate->release();
    // Checked after the gate is open, when a tool still waiting there could have gone on to
    // finish.
    EXPECT_EQ(e.gate->finished.load(), 0);
  }
}

// Ten notes and the answer make 11 messages. A queue of 2 overflows, which ends the stream and
// cancels the request; a queue of 64 holds them until the reader comes.
TEST(StreamableHttp, AReaderFallingBehindEndsTheStreamAndTheRequest) {
  struct Case {
    std::size_t queue;
    bool cut;
  } cases[] = {{2, true}, {64, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    SessionManagerOptions options;
    options.stream_queue = c.queue;
    Endpoint e({}, options);
    const std::string sid = e.open_session();
    http::Response r = e.call(
        Endpoint::post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"flood",)"
                       R"("arguments":{"n":10},"_meta":{"progressToken":3}}})",
                       {{"Mcp-Session-Id", sid}}));
    ASSERT_EQ(r.status, 200u);
    // Nothing is read until the tool has sent everything.
    ASSERT_TRUE(wait_until([&] { return e.probe->floods_done.load() == 1; }));
    // Overflow has to reach the tool as a cancellation, and a queue with room to spare must not
    // cause one.
    EXPECT_EQ(e.probe->flood_saw_cancel.load(), c.cut);
    auto messages = messages_of(e.drain(r));
    if (c.cut) {
      // Not even the notes that fitted in the queue are delivered once the stream has been cut.
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 11u);
      EXPECT_EQ(id_of(messages.back()), "3");
    }
    // The session serves on either way.
    http::Response next = e.call(Endpoint::post(kToolsList, {{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(messages_of(e.drain(next)).size(), 1u);
  }
}

// 100,000 progress notes for a reader that never reads, through the real server on a socket:
// the stream ends once its 64 places are full rather than holding the rest, and what got out
// before that is what the kernel's buffers took.
TEST(StreamableHttp, AStalledReaderOverTheServerHoldsAtMostTheQueue) {
  constexpr std::uint64_t kNotes = 100'000;
  Endpoint e;
  http::Router mcp_router;
  // The nested router has no routes of its own, so requests of whatever method reach the endpoint,
  // which does its own checking.
  mcp_router.fallback(e.service);
  http::Router router;
  router.nest("/mcp", std::move(mcp_router));
  http::testing::TestServer server(std::move(router));

  // Writes the request as raw text. The blank line after Content-Length ends the head, and without
  // a session id its header is left out, as the initialize needs.
  const auto post = [](const std::string& body, const std::string& session) {
    std::string head =
        "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The handshake has a client of its own, whose scope ends before the stalled one connects.
  std::string session;
  {
    http::testing::RawClient client(server.port());
    ASSERT_TRUE(client.send(post(Endpoint::initialize_body("2025-11-25"), "")));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    session = r->header("Mcp-Session-Id").value_or("");
    ASSERT_FALSE(session.empty());
  }

  // The smallest receive window the system allows, never read until the tool is done.
  http::testing::RawClient stalled(server.port(), 1);
  // Pacing lets the stream's writer empty the queue into the socket between notes. Without it the
  // queue could fill before the socket has taken much, and the kernel's buffers would play no
  // part.
  const std::string call =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"flood",)"
      R"("arguments":{"paced":true,"n":)" +
      std::to_string(kNotes) + R"(},"_meta":{"progressToken":9}}})";
  ASSERT_TRUE(stalled.send(post(call, session)));
  // Some ten thousand notes reach the socket before the queue fills; under the sanitizers on a
  // busy machine that takes longer than the usual wait.
  ASSERT_TRUE(wait_until([&] { return e.probe->floods_done.load() == 1; }, 120s));
  EXPECT_TRUE(e.probe->flood_saw_cancel.load());
  // Read after `floods_done` has gone up, so the tool is finished and the number no longer
  // changes.
  const std::uint64_t accepted = e.probe->flood_sent.load();

  auto head = stalled.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // Read the body to its last chunk; the answer is not in it.
  std::string rest;
  // Stops at an empty piece, the last chunk, or when no piece can be read.
  for (auto piece = stalled.read_chunk(); piece && !piece->empty(); piece = stalled.read_chunk())
    rest += *piece;
  std::uint64_t received = 0;
  // A note names this method once, so the hits are the notes that arrived. The search goes on one
  // character past each hit, so that it is not found again.
  for (std::size_t at = rest.find("notifications/progress"); at != std::string::npos;
       at = rest.find("notifications/progress", at + 1)) {
    ++received;
  }
  // "flooded" is the text of the tool's answer, which must not follow a stream that was cut.
  EXPECT_EQ(rest.find("flooded"), std::string::npos);
  EXPECT_LE(received, accepted);
  // Accepted notes are the ones the socket took plus at most the queue; a server that buffered
  // for a stalled reader would have taken all of them. The socket's share depends on how far the
  // kernel grows the send buffer (a few MB on loopback at most, under half of the 13 MB pushed).
  EXPECT_LE(accepted, received + 64);
  // Half is 50,000: without a bound on what is held, the tool would have run through all 100,000.
  EXPECT_LT(accepted, kNotes / 2);
  std::cout << "[ figures  ] " << kNotes << " notes pushed, " << accepted << " accepted, "
            << received << " (" << rest.size() << " bytes) reached the reader\n";
}

// Covers both ways an expired session goes: a request that names it is refused, and those no
// client asks for are cleared away when others are opened.
TEST(StreamableHttp, IdleSessionsExpireAndAreDropped) {
  SessionManagerOptions options;
  options.idle_timeout = 50ms;
  Endpoint e({}, options);
  const std::string idle = e.open_session();
  const std::string streaming = e.open_session();
  http::Response get = e.call(
      Endpoint::request("GET", {{"Mcp-Session-Id", streaming}, {"Accept", "text/event-stream"}}));
  ASSERT_EQ(get.status, 200u);
  // More than twice the idle time, so the quiet session is past its limit while the one with the
  // open stream is not idle at all.
  std::this_thread::sleep_for(120ms);

  EXPECT_EQ(e.call(Endpoint::post(kToolsList, {{"Mcp-Session-Id", idle}})).status, 404u);
  // An open stream keeps its session alive.
  http::Response busy = e.call(Endpoint::post(kToolsList, {{"Mcp-Session-Id", streaming}}));
  EXPECT_EQ(busy.status, 200u);
  e.drain(busy);
  // With its stream gone this session can go idle too, and it expires during the second sleep.
  get.stream->abandon();

  // Expired sessions that nobody asks for again do not pile up.
  for (int i = 0; i < 5; ++i) e.open_session();
  std::this_thread::sleep_for(120ms);
  const std::string fresh = e.open_session();
  // Eight sessions have been opened by now, and only `fresh` may remain: the count includes
  // expired sessions still held, so a 1 shows that they were really dropped.
  EXPECT_EQ(session_count(*e.sessions), 1u);
  http::Response ok = e.call(Endpoint::post(kToolsList, {{"Mcp-Session-Id", fresh}}));
  EXPECT_EQ(ok.status, 200u);
  e.drain(ok);
}

// Without sessions nothing carries over from the initialize: it returns no session id, and the
// calls after it work without one.
TEST(StreamableHttp, JsonModeAnswersEachPostWithOneBody) {
  Endpoint e(lambda_config());
  http::Response init = e.call(Endpoint::post(Endpoint::initialize_body("2025-11-25")));
  EXPECT_EQ(init.status, 200u);
  EXPECT_EQ(header(init, "Content-Type"), "application/json");
  EXPECT_EQ(header(init, "Mcp-Session-Id"), "<absent>");
  EXPECT_FALSE(init.stream);

  // Without sessions every POST stands alone, and its progress has nowhere to go.
  http::Response call = e.call(
      Endpoint::post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"slow",)"
                     R"("arguments":{"ms":1},"_meta":{"progressToken":4}}})",
                     {{"Host", "anything.example"}}));
  EXPECT_EQ(call.status, 200u);
  EXPECT_FALSE(call.stream);
  EXPECT_EQ(header(call, "Content-Type"), "application/json");
  EXPECT_EQ(id_of(call.body), "4");
  EXPECT_NE(call.body.find("slept 1"), std::string::npos) << call.body;

  // Served under the revision its header names, the first one of the transport without it.
  for (const auto& [version, cache_hint] :
       std::vector<std::pair<std::string, bool>>{{"", false}, {"2025-11-25", false}}) {
    // As above, the empty version leaves the header out.
    std::vector<http::Header> headers;
    if (!version.empty()) headers.push_back({"MCP-Protocol-Version", version});
    http::Response list = e.call(Endpoint::post(kToolsList, headers));
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(error_code(list.body), 0) << list.body;
    // Both revisions listed expect false, so `ttlMs` must be missing from their answers.
    EXPECT_EQ(list.body.find("ttlMs") != std::string::npos, cache_hint);
  }
  http::Response bad = e.call(Endpoint::post(kToolsList, {{"MCP-Protocol-Version", "2020-01-01"}}));
  EXPECT_EQ(bad.status, 400u);

  // Accepted without a session, where the configuration with sessions answers 400.
  http::Response note = e.call(Endpoint::post(kInitialized));
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body, "");
}

TEST(StreamableHttp, TheToolSeesTheHttpRequestHead) {
  Endpoint e;
  const std::string sid = e.open_session();
  http::Request request =
      Endpoint::post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"head"}})",
                     {{"Mcp-Session-Id", sid}, {"Authorization", "Bearer abc"}});
  // Only the target gets the query; the path stays "/mcp". The tool reports the target, so the
  // query string must show up in its answer.
  request.target = "/mcp?x=1";
  auto messages = messages_of(e.drain(e.call(request)));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(R"("text":"POST /mcp?x=1 Bearer abc")"), std::string::npos)
      << messages[0];
}

// `params_extra` is put right in front of `_meta`, so it has to be empty or end with a comma, like
// "name":"echo", for a tool call. The version and the method are pasted in unescaped.
std::string modern_body(const std::string& method, const std::string& params_extra = "",
                        const std::string& version = "2026-07-28", int id = 11) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{)" + params_extra +
         R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
         R"(","io.modelcontextprotocol/clientCapabilities":{}}}})";
}

TEST(StreamableHttp, ModernRequestsMapTheirErrorsToStatuses) {
  using H = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // A tool call also has to name its tool in `Mcp-Name`, which a list request does not need. The
  // rows below vary these sets one header at a time.
  const H list_headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  const H call_headers = {
      {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}};
  // Appended pairs are applied last, and `with` replaces, so a pair in `more` would win over one
  // of the same name in `base`.
  auto plus = [](H base, H more) {
    for (auto& m : more) base.push_back(std::move(m));
    return base;
  };
  const std::string echo_call = modern_body("tools/call", R"("name":"echo",)");
  // The status depends on where a request fails. A header that is missing, unreadable or at odds
  // with the body gives 400 with -32020, an unusable envelope gives 400, and an unknown method
  // gives 404. An error from the tool call itself stays 200, so kInvalidParams appears with both
  // 400 and 200. Padding around header values is ignored, but letter case counts: "Echo" does not
  // match "echo".
  struct Case {
    std::string name;
    std::string body;
    H headers;
    unsigned status;
    std::int64_t code;  // 0: a result
  } cases[] = {
      {"served", modern_body("tools/list"), list_headers, 200, 0},
      {"discover",
       modern_body("server/discover"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}},
       200,
       0},
      {"unsupported version on both sides",
       modern_body("tools/list", "", "v999"),
       {{"MCP-Protocol-Version", "v999"}, {"Mcp-Method", "tools/list"}},
       400,
       error_code::kUnsupportedProtocolVersion},
      {"body version differs from the header", modern_body("tools/list", "", "v999"), list_headers,
       400, -32020},
      {"handshake revision claimed per request",
       modern_body("tools/list", "", "2025-11-25"),
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}},
       400,
       error_code::kUnsupportedProtocolVersion},
      {"modern header without the envelope",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{}})", list_headers, 400,
       error_code::kInvalidParams},
      {"envelope without capabilities",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       list_headers, 400, error_code::kInvalidParams},
      {"envelope version not a string",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":7,)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
       list_headers, 400, error_code::kInvalidParams},
      {"no Mcp-Method",
       modern_body("tools/list"),
       {{"MCP-Protocol-Version", "2026-07-28"}},
       400,
       -32020},
      {"no version header", modern_body("tools/list"), {{"Mcp-Method", "tools/list"}}, 400, -32020},
      {"Mcp-Method differs",
       modern_body("tools/list"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "TOOLS/LIST"}},
       400,
       -32020},
      {"unknown method",
       modern_body("foo/bar"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "foo/bar"}},
       404,
       error_code::kMethodNotFound},
      {"ping is gone",
       modern_body("ping"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}},
       404,
       error_code::kMethodNotFound},
      {"initialize with a claim",
       modern_body("initialize"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "initialize"}},
       404,
       error_code::kMethodNotFound},
      {"unknown tool",
       modern_body("tools/call", R"("name":"nope",)"),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "nope"}},
       200,
       error_code::kInvalidParams},
      {"tool call", echo_call, call_headers, 200, 0},
      {"name with padding",
       echo_call,
       {{"MCP-Protocol-Version", " 2026-07-28"},
        {"Mcp-Method", "tools/call\t"},
        {"Mcp-Name", "  echo  "}},
       200,
       0},
      {"name in base64",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "=?base64?ZWNobw==?="}},
       200,
       0},
      {"broken base64 name",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "=?base64?ZW*obw==?="}},
       400,
       -32020},
      {"no Mcp-Name",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}},
       400,
       -32020},
      {"Mcp-Name differs",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "Echo"}},
       400,
       -32020},
      {"name header not UTF-8 is still answered in JSON",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "ech\xcd"}},
       400,
       -32020},
      {"method header not UTF-8",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "\xff"}, {"Mcp-Name", "echo"}},
       400,
       -32020},
      {"version header not UTF-8",
       echo_call,
       {{"MCP-Protocol-Version", "2026-07-28\xff"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "echo"}},
       400,
       -32020},
      {"modern version header not UTF-8 without the envelope",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{}})",
       {{"MCP-Protocol-Version", "2026-07-28\xff"}},
       400,
       error_code::kInvalidParams},
      {"session header ignored", modern_body("tools/list"),
       plus(list_headers, {{"Mcp-Session-Id", "not-a-session"}}), 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome must not depend on the configuration, as these requests are served beside the
    // sessions and without a progress token get JSON even where streams are the default.
    for (const auto& config : {StreamableHttpConfig{}, lambda_config()}) {
      Endpoint e(config);
      http::Request r = Endpoint::post(c.body);
      for (const auto& [n, v] : c.headers) with(r, n, v);
      http::Response answer = e.call(r);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(header(answer, "Content-Type"), "application/json");
      // No session is opened for such a request, and one it names is not looked up or sent back.
      EXPECT_EQ(header(answer, "Mcp-Session-Id"), "<absent>");
      // Reading the code also tests the encoding: the parser rejects text that is not valid UTF-8,
      // so a raw byte such as 0xcd copied from a header into the error message would fail here.
      EXPECT_EQ(error_code(answer.body), c.code) << answer.body;
      // Errors about headers carry the id of the request too, so the body has to be read before
      // the headers are compared with it.
      EXPECT_EQ(id_of(answer.body), "11");
    }
  }
}

// The progress token alone decides the form of the answer here: the same tool gives a JSON body
// without one and an event stream with one.
TEST(StreamableHttp, ModernProgressComesOnAStreamOfItsOwn) {
  Endpoint e;
  http::Response r = e.call(Endpoint::post(
      modern_body("tools/call", R"("name":"slow","arguments":{"ms":1},)", "2026-07-28", 12),
      {{"MCP-Protocol-Version", "2026-07-28"},
       {"Mcp-Method", "tools/call"},
       {"Mcp-Name", "slow"}}));
  // Without a progress token the answer is JSON.
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(id_of(r.body), "12");

  // Written out by hand because `modern_body` closes `_meta` itself and leaves no place for a
  // token.
  const std::string with_token =
      R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"slow",)"
      R"("arguments":{"ms":1},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{},"progressToken":"p"}}})";
  http::Response s = e.call(Endpoint::post(with_token, {{"MCP-Protocol-Version", "2026-07-28"},
                                                        {"Mcp-Method", "tools/call"},
                                                        {"Mcp-Name", "slow"}}));
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(header(s, "Content-Type"), "text/event-stream");
  EXPECT_EQ(header(s, "Mcp-Session-Id"), "<absent>");
  auto pieces = e.drain(s);
  // No reconnection exists in this revision, so no reconnection hint either.
  for (const auto& p : pieces) EXPECT_FALSE(p.starts_with("retry:")) << p;
  auto messages = messages_of(pieces);
  // One progress note and then the answer, in that order, as on a session's stream.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(method_of(messages[0]), "notifications/progress");
  EXPECT_EQ(id_of(messages[1]), "13");
  EXPECT_NE(messages[1].find(R"("resultType":"complete")"), std::string::npos);
  // The default configuration keeps sessions, so zero shows that neither call opened one.
  EXPECT_EQ(session_count(*e.sessions), 0u);
}

// Either sign of the newest revision is enough for a notification, the claim in the body or the
// version header. This is looser than for requests, where a claim without the header gets 400.
TEST(StreamableHttp, ModernNotificationsAreAccepted) {
  Endpoint e;
  // The cancelled id belongs to no running request, and the notification is accepted all the same.
  const std::string claimed =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  EXPECT_EQ(e.call(Endpoint::post(claimed)).status, 202u);
  EXPECT_EQ(e.call(Endpoint::post(kInitialized, {{"MCP-Protocol-Version", "2026-07-28"}})).status,
            202u);
  // Without either, a notification belongs to a session.
  EXPECT_EQ(e.call(Endpoint::post(kInitialized)).status, 400u);
}

}  // namespace
}  // namespace mcp
