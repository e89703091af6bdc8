/*
 * Feeds JSON-RPC texts straight into a Session, with no transport, and checks the exact replies
 * and its state. A message goes to receive, which gives a ready reply, a pending call that run
 * must finish, or neither; exchange folds these into one string, empty for silence. Messages
 * pushed outside a reply, such as progress, land in the recording peer that the session shares
 * with the test. Most tests shake hands through initialize first, because tools/list is refused
 * before it, while the modern tests put version and capabilities in the request's _meta instead.
 * The cancellation test keeps calls running on other threads, so it calls receive and run itself.
 */
#include "mcp/session.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/runtime.hpp"
#include "mcp/tests/test_handler.hpp"

namespace mcp {
namespace {

namespace json = common::json;

// Stands in for the client side and keeps what the session pushes, in order, so that a test can
// compare the whole text of each notification.
class RecordingPeer : public Peer {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::string message) override {
    // The cancellation test runs calls on several threads against one peer, so appends need the
    // lock. It is never held across a suspension, as the coroutine does not await. Tests read the
    // vector without it, after the calls they wait for have returned.
    std::lock_guard lock(mutex);
    sent.push_back(std::move(message));
    co_return std::expected<void, std::string>{};
  }
  std::mutex mutex;
  std::vector<std::string> sent;
};

// One connection with the test handler; answers are read back through the JSON reader.
struct Fixture {
  // Must stay declared before the session: members are initialised in declaration order, and the
  // session's initialiser copies this pointer.
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
  Session session{std::make_shared<testing::TestHandler>(), peer};

  // The reply to one message, whether answered at once or after running; empty for none.
  std::string exchange(const std::string& message) {
    Session::Step step = session.receive(message);
    // An immediate reply wins and nothing is run. Without a reply or a pending call the message
    // was one that gets no answer, which callers see as "".
    if (step.reply) return *step.reply;
    if (!step.pending) return "";
    // A fresh context for each message makes io.run return once this one coroutine is done. That
    // is also why the completion handler may capture the local reply by reference.
    asio::io_context io;
    std::string reply;
    // The exception pointer is ignored, so a run that throws and a run that yields no answer both
    // come back as "".
    asio::co_spawn(
        io, session.run(std::move(*step.pending)),
        [&](std::exception_ptr, std::optional<std::string> r) { reply = r.value_or(""); });
    io.run();
    return reply;
  }

  // The version is pasted into the JSON unescaped, so it must not hold quotes or backslashes. Both
  // replies are dropped: a refused handshake shows only in what the test asks next.
  void initialize(const std::string& version = "2025-11-25") {
    exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
             version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
};

// Callers keep the returned document in a local for as long as they read from it, because simdjson
// elements point into the document and do not own their text.
json::Document parse(const std::string& text) {
  auto d = json::Document::parse(text);
  EXPECT_TRUE(d) << text;
  return std::move(*d);
}

// A missing field or another type gives a marker text instead of stopping the test, so the failed
// comparison prints something readable. The result is a copy and may outlive the document.
std::string str(json::Element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return "<not a string>";
  return std::string(s);
}

// Returns 0 when the reply has no integer error code, so comparing with 0 means "answered without
// an error". simdjson carries a failed lookup along the chain, so a missing "error" needs no check
// of its own.
std::int64_t error_code_of(const std::string& reply) {
  auto d = parse(reply);
  std::int64_t code = 0;
  if (d.root()["error"]["code"].get_int64().get(code) != simdjson::SUCCESS) return 0;
  return code;
}

// A bare member without enclosing braces, to be placed inside a params object. The caller writes
// the comma before it when other members come first, and closes both params and the request.
const std::string kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// A listed version is answered as asked. Any other text, even an empty one, gets 2025-11-25, which
// is not the newest version in the table: asking for 2099-01-01 does not lead to 2026-07-28.
TEST(Session, InitializeNegotiatesEachSupportedVersionAndFallsBackOtherwise) {
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
               {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
               {"2026-07-28", "2026-07-28"}, {"1999-01-01", "2025-11-25"},
               {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& c : cases) {
    // Each case gets its own session, so no version agreed earlier can affect the next handshake.
    Fixture f;
    const std::string reply = f.exchange(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + c.asked +
        R"(","capabilities":{"roots":{}},"clientInfo":{"name":"c","version":"2"}}})");
    auto d = parse(reply);
    EXPECT_EQ(str(d.root()["result"]["protocolVersion"]), c.answered) << c.asked;
    // The client announced roots, but the answer lists the server's own capabilities, so nothing
    // of the client's may appear here.
    EXPECT_EQ(json::minified(d.root()["result"]["capabilities"]), R"({"tools":{}})");
    EXPECT_EQ(str(d.root()["result"]["serverInfo"]["name"]), default_implementation().name);
    EXPECT_EQ(str(d.root()["result"]["instructions"]), "Use the test tools.");
    EXPECT_EQ(f.session.negotiated_version(), c.answered);
    // Has to be an ASSERT, since the following lines dereference the client record.
    ASSERT_TRUE(f.session.client());
    EXPECT_EQ(f.session.client()->implementation.text, R"({"name":"c","version":"2"})");
    // The record keeps what the client asked for, not what was agreed. For 1999-01-01
    // negotiated_version is 2025-11-25 while this field still says 1999-01-01.
    EXPECT_EQ(f.session.client()->protocol_version, c.asked);
  }
}

// Missing params and a version of the wrong type are both refused with the same code. This differs
// from an unknown version string, which is answered with the fallback.
TEST(Session, InitializeWithoutAVersionIsInvalidParams) {
  Fixture f;
  EXPECT_EQ(error_code_of(f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")),
            error_code::kInvalidParams);
  EXPECT_EQ(
      error_code_of(f.exchange(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":3}})")),
      error_code::kInvalidParams);
  // Two refused attempts must leave the session as it started, not half set up.
  EXPECT_FALSE(f.session.established());
}

TEST(Session, BeforeInitializeOnlyPingIsServed) {
  Fixture f;
  // The id is a string here and has to come back with its quotes.
  EXPECT_EQ(f.exchange(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // The method exists, so the refusal is an invalid request and not method-not-found; the same
  // text succeeds after the handshake below.
  EXPECT_EQ(error_code_of(f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")),
            error_code::kInvalidRequest);
  f.initialize();
  EXPECT_EQ(error_code_of(f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")), 0);
}

// The handshake here agrees on 2025-11-25, where server/discover is unknown. The same method is
// answered when the request carries the modern _meta, as a later test shows.
TEST(Session, MethodsWithoutAHandlerGetTheDefaultAnswers) {
  Fixture f;
  f.initialize();
  struct Case {
    std::string method, result;  // result empty: method-not-found expected
  } cases[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/get", ""},
      {"resources/read", ""},
      {"logging/setLevel", ""},
      {"resources/subscribe", ""},
      {"resources/unsubscribe", ""},
      {"tasks/get", ""},
      {"tasks/list", ""},
      {"skills/list", ""},
      {"server/discover", ""},
      {"no/such/method", ""},
  };
  for (const auto& c : cases) {
    // The whole table runs on one session, so an unknown method must not disturb the requests
    // after it.
    const std::string reply =
        f.exchange(R"({"jsonrpc":"2.0","id":9,"method":")" + c.method + R"(","params":{}})");
    if (c.result.empty()) {
      EXPECT_EQ(error_code_of(reply), error_code::kMethodNotFound) << c.method;
    } else {
      // Compares the full text, which fixes member order and spacing as well as content.
      EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":9,"result":)" + c.result + "}") << c.method;
    }
  }
  // Notifications are never answered, known or not.
  for (const char* m : {"notifications/cancelled", "notifications/progress",
                        "notifications/roots/list_changed", "notifications/whatever"}) {
    // The cancellation has no params at all here, and even that must not draw an error reply.
    EXPECT_EQ(f.exchange(std::string(R"({"jsonrpc":"2.0","method":")") + m + R"("})"), "") << m;
  }
}

TEST(Session, ToolsListCarriesTheCacheHintOnlyFromTheModernRevision) {
  // Held as std::string so that the comparison with the modern version below compares text and not
  // pointers.
  for (const std::string version : {"2025-06-18", "2025-11-25", "2026-07-28"}) {
    Fixture f;
    f.initialize(version);
    auto d = parse(f.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    const auto result = d.root()["result"];
    EXPECT_EQ(json::minified(result["tools"]),
              R"([{"name":"echo","description":"The echo tool.","inputSchema":{"type":"object",)"
              R"("properties":{"text":{"type":"string"}}}},{"name":"slow","description":)"
              R"("The slow tool.","inputSchema":{"type":"object","properties":{}}}])");
    // The modern version is reached here through the ordinary handshake, without _meta in the
    // request, so the hint depends on the negotiated version.
    const bool modern = version == "2026-07-28";
    // A lookup of an absent field gives an error, so this demands the field for 2026-07-28 and
    // demands its absence for the two older versions.
    EXPECT_EQ(result["ttlMs"].error() == simdjson::SUCCESS, modern) << version;
    EXPECT_EQ(result["cacheScope"].error() == simdjson::SUCCESS, modern) << version;
    if (modern) {
      EXPECT_EQ(json::minified(result["ttlMs"]), "0");
      EXPECT_EQ(str(result["cacheScope"]), "public");
    }
  }
}

// Separates two kinds of failure. A tool that ran and failed gives a result with isError true,
// while a call that names no usable tool or whose handler throws gives a JSON-RPC error and no
// result.
TEST(Session, ToolsCallDispatchesAndKeepsErrorsApart) {
  Fixture f;
  f.initialize();
  EXPECT_EQ(f.exchange(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)"
                       R"({"name":"echo","arguments":{"text":"hi"}}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}],)"
            R"("isError":false}})");
  // Absent and null arguments both mean none.
  EXPECT_EQ(
      f.exchange(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})"),
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":""}],)"
      R"("isError":false}})");
  // The failure text travels as ordinary content, so the client reads "500 it broke" in the same
  // place as a good answer.
  EXPECT_EQ(f.exchange(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)"
                       R"({"name":"fail","arguments":null}})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":)"
            R"("500 it broke"}],"isError":true}})");
  // An unknown tool gives -32602, the invalid-params code, and not method-not-found: the method
  // tools/call itself is known.
  EXPECT_EQ(
      f.exchange(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})"),
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tool not found"}})");
  // The handler's exception has to become an error reply. If it escaped from run, exchange would
  // return "" and there would be no code to read.
  EXPECT_EQ(error_code_of(f.exchange(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                                     R"("params":{"name":"throw"}})")),
            error_code::kInternalError);
  // A missing name, a number and an array are all refused as a malformed call.
  for (const char* params : {R"({})", R"({"name":1})", R"({"name":[]})"}) {
    EXPECT_EQ(error_code_of(f.exchange(std::string(R"({"jsonrpc":"2.0","id":8,)"
                                                   R"("method":"tools/call","params":)") +
                                       params + "}")),
              error_code::kInvalidParams)
        << params;
  }
  // Arguments that are not an object are the handler's to judge, not a malformed call.
  EXPECT_EQ(f.exchange(R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":)"
                       R"({"name":"args","arguments":[1,"two"]}})"),
            R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text",)"
            R"("text":"[1,\"two\"]"}],"isError":false}})");
  // The connection keeps serving after every kind of failure.
  EXPECT_EQ(error_code_of(f.exchange(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})")), 0);
}

TEST(Session, ProgressGoesToThePeerWithTheTokenAsSent) {
  // Tokens are echoed as written: the string keeps its quotes, and the last number, above the
  // 64-bit maximum of 18446744073709551615, must keep every digit. Converting it to an integer or
  // a double would lose that.
  for (const std::string token : {"0", "17", R"("tok-1")", "100000000000000000000"}) {
    // A new peer for each token means the count below covers this call alone.
    Fixture f;
    f.initialize();
    const std::string reply =
        f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
                   R"("arguments":{"ms":0},"_meta":{"progressToken":)" +
                   token + "}}}");
    EXPECT_EQ(error_code_of(reply), 0);
    // Checked with ASSERT because the next line indexes the vector. One call gives exactly one
    // notification.
    ASSERT_EQ(f.peer->sent.size(), 1u);
    EXPECT_EQ(f.peer->sent[0],
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
                  token + R"(,"progress":1,"total":2,"message":"halfway"}})");
  }
  Fixture f;
  f.initialize();
  // Without a progressToken the tool does the same work, but nothing may reach the peer.
  f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_TRUE(f.peer->sent.empty());
  // A fraction is no progress token, however large.
  for (const std::string token : {"1.5", "1e400"}) {
    Fixture g;
    g.initialize();
    g.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
               R"("arguments":{"ms":0},"_meta":{"progressToken":)" +
               token + "}}}");
    EXPECT_TRUE(g.peer->sent.empty()) << token;
  }
}

TEST(Session, ProgressLeavesTheMessageOutWhereTheRevisionHasNone) {
  // These versions lie on both sides of the change: 2024-11-05 gets progress and total only,
  // 2025-03-26 and later also get the message text.
  for (const std::string version : {"2024-11-05", "2025-03-26", "2025-11-25"}) {
    Fixture f;
    f.initialize(version);
    f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
               R"("arguments":{"ms":0},"_meta":{"progressToken":5}}})");
    ASSERT_EQ(f.peer->sent.size(), 1u) << version;
    const std::string expected =
        version == "2024-11-05"
            ? R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":5,)"
              R"("progress":1,"total":2}})"
            : R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":5,)"
              R"("progress":1,"total":2,"message":"halfway"}})";
    EXPECT_EQ(f.peer->sent[0], expected) << version;
  }
}

// Waits up to ten seconds for `done`.
template <class Done>
bool eventually(Done done) {
  // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tried before the deadline, so one that already holds returns true without
  // sleeping. It is called again about every 5 ms and should therefore only read, as the atomic
  // loads in the callers do.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds two calls inside the tool, cancels one and checks that its run ends while its work is
// still stuck. The gate, shared with the handler, counts who is waiting, stopped and finished, and
// lets the test choose when the work goes on.
TEST(Session, ACancelledCallIsNeitherAnsweredNorWaitedForAndChangesNothing) {
  // Declared before the session and the futures, so it is destroyed after them. Futures from
  // std::async wait in their destructor for a task that uses this runtime.
  common::Runtime rt;
  auto handler = std::make_shared<testing::TestHandler>();
  auto gate = handler->gate;
  auto peer = std::make_shared<RecordingPeer>();
  Session session(handler, peer);
  session.receive(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                  R"({"protocolVersion":"2025-11-25","capabilities":{}}})");
  // The message is received on the test thread, so calls enter the session in a fixed order; only
  // the run happens elsewhere. The id is raw JSON, so a string id must bring its own quotes.
  auto start = [&](const std::string& id) {
    Session::Step step = session.receive(R"({"jsonrpc":"2.0","id":)" + id +
                                         R"(,"method":"tools/call","params":{"name":"block"}})");
    EXPECT_TRUE(step.pending) << id;
    auto task = session.run(std::move(*step.pending));
    // launch::async is needed: a deferred task would start only at get, and the gate would never
    // see two waiting calls. The task is moved in and out of a mutable lambda because an awaitable
    // cannot be copied.
    return std::async(std::launch::async, [&rt, task = std::move(task)]() mutable {
      return rt.block_on(std::move(task));
    });
  };
  // Also checks that a cancellation is itself silent: it yields neither a reply nor anything to
  // run, whether or not the id matches.
  auto cancel = [&](const std::string& id) {
    Session::Step step = session.receive(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
        R"(,"reason":"test"}})");
    EXPECT_FALSE(step.reply || step.pending) << id;
  };
  // Two calls held on the blocking pool, whose ids differ only in their JSON type.
  auto number = start("7");
  auto text = start(R"("7")");
  // Cancelling earlier could catch a call before its work began, which would not show that a stuck
  // call is let go.
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 2; }));

  // Ids that name no running call change nothing; the id is matched exactly as sent.
  for (const std::string id : {"8", R"("07")", "null", "[7]"}) cancel(id);
  // Only the call with the string id may end. If ids were compared without their type, number 7
  // would be cancelled too.
  cancel(R"("7")");
  ASSERT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancelled call is still waited for although its work cannot end";
  // Run ends with no value, so there is nothing to send, not even an error about the cancellation.
  EXPECT_EQ(text.get(), std::nullopt);
  // Polled, as nothing in the test orders this count against the end of the run. The gate is still
  // shut, so the work was told to stop and did not slip through.
  EXPECT_TRUE(eventually([&] { return gate->stopped.load() == 1; }));
  // A zero wait only asks for the state: the other call must still be running.
  EXPECT_EQ(number.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Once the pool work ends, only the call that was not cancelled goes on and is answered.
  gate->release();
  ASSERT_EQ(number.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(number.get(),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"released"}],)"
            R"("isError":false}})");
  // One finished and one stopped account for both calls, so the cancelled one did not also
  // complete after the release.
  EXPECT_EQ(gate->finished.load(), 1);
  EXPECT_EQ(gate->stopped.load(), 1);

  // A cancellation that comes after the answer is ignored, and the connection serves on.
  cancel("7");
  // Id 8 was named in a cancellation above, before any call had it. That this call is answered
  // shows that unmatched cancellations are not remembered.
  Session::Step next =
      session.receive(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo",)"
                      R"("arguments":{"text":"next"}}})");
  ASSERT_TRUE(next.pending);
  auto answered = rt.block_on(session.run(std::move(*next.pending)));
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->find(R"("text":"next")"), std::string::npos) << *answered;
  // No call here carried a progress token, and a cancellation sends no notice of its own, so the
  // peer got nothing.
  EXPECT_TRUE(peer->sent.empty());
}

TEST(Session, ModernRequestsAreServedWithoutAHandshake) {
  Fixture f;
  auto d = parse(f.exchange(R"({"jsonrpc":"2.0","id":"server-discover-probe-1",)"
                            R"("method":"server/discover","params":{)" +
                            kModernMeta + "}}"));
  EXPECT_EQ(str(d.root()["id"]), "server-discover-probe-1");
  const auto r = d.root()["result"];
  EXPECT_EQ(json::minified(r["supportedVersions"]), R"(["2026-07-28"])");
  EXPECT_EQ(json::minified(r["capabilities"]), R"({"tools":{}})");
  EXPECT_EQ(str(r["resultType"]), "complete");
  EXPECT_EQ(str(r["cacheScope"]), "public");
  EXPECT_EQ(str(r["_meta"]["io.modelcontextprotocol/serverInfo"]["name"]),
            default_implementation().name);
  // Established without a negotiated version: a modern request opens the session, but there was no
  // handshake to agree on a version.
  EXPECT_TRUE(f.session.established());
  EXPECT_FALSE(f.session.negotiated_version());

  // The envelope is sent again with this request and the next, as each modern request names its
  // own version and capabilities.
  auto list = parse(f.exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" +
                               kModernMeta + "}}"));
  EXPECT_EQ(str(list.root()["result"]["resultType"]), "complete");
  EXPECT_EQ(json::minified(list.root()["result"]["ttlMs"]), "0");

  auto call = parse(f.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)"
                               R"("name":"echo","arguments":{"text":"m"},)" +
                               kModernMeta + "}}"));
  EXPECT_EQ(json::minified(call.root()["result"]["content"]), R"([{"type":"text","text":"m"}])");
  EXPECT_EQ(str(call.root()["result"]["resultType"]), "complete");

  // These belong to the handshake style and count as unknown under the modern envelope, even ping,
  // which is served before initialize when sent without it.
  for (const char* m : {"initialize", "ping", "logging/setLevel"}) {
    EXPECT_EQ(error_code_of(f.exchange(std::string(R"({"jsonrpc":"2.0","id":3,"method":")") + m +
                                       R"(","params":{)" + kModernMeta + "}}")),
              error_code::kMethodNotFound)
        << m;
  }
}

// A field that is missing or of the wrong type gives invalid params; a well-formed version that is
// not served this way gives its own code. 2025-11-25 is in the second group: it is accepted by
// initialize but not in _meta.
TEST(Session, ModernEnvelopeProblemsAreRefused) {
  struct Case {
    std::string meta;
    int code;
  } cases[] = {
      {R"({"io.modelcontextprotocol/protocolVersion":7,"io.modelcontextprotocol/clientCapabilities":{}})",
       error_code::kInvalidParams},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})", error_code::kInvalidParams},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]})",
       error_code::kInvalidParams},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":"x"})",
       error_code::kInvalidParams},
      {R"({"io.modelcontextprotocol/protocolVersion":"v999","io.modelcontextprotocol/clientCapabilities":{}})",
       error_code::kUnsupportedProtocolVersion},
      {R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})",
       error_code::kUnsupportedProtocolVersion},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string reply = f.exchange(
        R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":)" + c.meta + "}}");
    EXPECT_EQ(error_code_of(reply), c.code) << c.meta;
    // A refused envelope must not open the session, or a following request would get in without a
    // valid one.
    EXPECT_FALSE(f.session.established()) << c.meta;
    if (c.code == error_code::kUnsupportedProtocolVersion) {
      auto d = parse(reply);
      // The error names the accepted versions, so a client can choose one and try again.
      EXPECT_EQ(json::minified(d.root()["error"]["data"]["supported"]), R"(["2026-07-28"])");
    }
  }
}

TEST(Session, UndecodableMessagesAreAnsweredAndIgnoredResponsesAreNot) {
  Fixture f;
  const std::string reply = f.exchange("{");
  EXPECT_EQ(error_code_of(reply), error_code::kParseError);
  // No id can be read from broken JSON, so the answer carries an explicit null id instead of
  // leaving the member out.
  EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":null,"error":)")) << reply;
  // This is valid JSON but not a request object, hence a different code from the broken text
  // above.
  EXPECT_EQ(error_code_of(f.exchange("[1]")), error_code::kInvalidRequest);
  // A result without a method is a response, and answering a response could set two sides replying
  // to each other without end.
  EXPECT_EQ(f.exchange(R"({"jsonrpc":"2.0","id":1,"result":{}})"), "");
}

}  // namespace
}  // namespace mcp
