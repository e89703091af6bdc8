// The tools of LarchMcpServer over an MCP connection, against the sandbox backend.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "common/runtime.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/tools/mcp_handler.hpp"
#include "host/tools/survey_veins.hpp"
#include "mcp/session.hpp"
#include "tests/support/sandbox.hpp"

namespace host {
namespace {

namespace json = common::json;

// Records what the server sends the client, or refuses every send.
class Peer : public mcp::Peer {
 public:
  // A broken peer refuses each send before the message is stored, so its sent() stays empty.
  explicit Peer(bool broken) : broken_(broken) {}
  // The lock is taken after the refusal, and no co_await follows it, so the mutex is not held
  // while the coroutine is suspended.
  asio::awaitable<std::expected<void, std::string>> send(std::string message) override {
    if (broken_) co_return std::unexpected(std::string("the client went away"));
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    co_return std::expected<void, std::string>{};
  }
  // Returns a copy made under the lock, so a test can index the list while the session may still
  // send.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool broken_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The sandbox and its request log belong to the whole suite, while stores, runtime and peer are
// made anew for each test. A test therefore starts with an empty catalog cache but may find
// earlier requests in the log, which is why those that count requests call reset() first.
class Tools : public ::testing::Test {
 protected:
  // The environment is process-wide and the servers are built from it, so it is set up before the
  // first test runs. TENANT_ID is removed so that a value from the developer's shell cannot change
  // which tenant the requests go to.
  static void SetUpTestSuite() {
    sandbox_ = new test_support::Sandbox();
    ::setenv("LARCH_API_URL", sandbox_->base_url().c_str(), 1);
    ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", test_support::kTestSeedHex, 1);
    ::unsetenv("TENANT_ID");
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  // A connection to a fresh server on the test's stores; `broken` makes every notification fail.
  std::shared_ptr<mcp::Session> connect(bool broken = false) {
    auto server = LarchMcpServer::from_env(stores_);
    EXPECT_TRUE(server);
    return open(std::move(*server), broken);
  }

  // An initialized connection to `server`, as the HTTP host opens one per MCP session.
  std::shared_ptr<mcp::Session> open(LarchMcpServer server, bool broken = false) {
    // Each call replaces peer_, so after a second open() the fixture's sent() reads the newest
    // connection only.
    peer_ = std::make_shared<Peer>(broken);
    auto session =
        std::make_shared<mcp::Session>(std::make_shared<LarchMcpServer>(std::move(server)), peer_);
    // The handshake takes id 0 and its reply is dropped; call() uses id 1, so the two ids differ
    // within a session.
    session->receive(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                     R"({"protocolVersion":"2025-11-25","capabilities":{}}})");
    return session;
  }

  // Sends one message and returns its parsed reply. The session either answers at once or hands
  // back pending work, which is run to its end on the runtime here. A message without a reply
  // becomes an empty string, which does not parse and so fails the expectation.
  json::Document exchange(mcp::Session& session, const std::string& message,
                          std::optional<mcp::HttpRequestHead> http = std::nullopt) {
    mcp::Session::Step step = session.receive(message, std::move(http));
    std::string reply = step.reply.value_or("");
    if (step.pending) {
      auto task = session.run(std::move(*step.pending));
      reply = runtime_.block_on(std::move(task)).value_or("");
    }
    auto doc = json::Document::parse(reply);
    EXPECT_TRUE(doc) << reply;
    return std::move(*doc);
  }

  // The tool's text and whether it was an error.
  std::pair<std::string, bool> call(mcp::Session& session, const std::string& params,
                                    std::optional<mcp::HttpRequestHead> http = std::nullopt) {
    // The params are spliced in as raw JSON without escaping, so the caller must pass a complete
    // JSON object.
    auto d = exchange(session,
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}",
                      std::move(http));
    std::string_view text;
    // Starts as true so that a reply lacking isError does not read as a served call.
    bool is_error = true;
    EXPECT_EQ(d.root()["result"]["content"].at(0)["text"].get_string().get(text), simdjson::SUCCESS)
        << json::minified(d.root());
    EXPECT_EQ(d.root()["result"]["isError"].get_bool().get(is_error), simdjson::SUCCESS);
    // The text is a view into the parsed document, so it is copied before that document goes away.
    return {std::string(text), is_error};
  }

  // Counts the requests the sandbox has logged for one path. The path goes into the query string
  // unescaped, so it must hold no characters special to a URL.
  std::size_t backend_requests(const std::string& path) {
    const std::string log = sandbox_->control("GET", "/__sandbox/log?path=" + path);
    auto d = json::Document::parse(log);
    EXPECT_TRUE(d);
    return json::Array(d->root()["entries"].get_array().value()).size();
  }

  // Makes one failing fetch and one good search. Only the search needs the catalog, so a run of
  // these calls shows whether the cache is shared and whether a failed lookup disturbs it.
  std::string fetch_missing_block_and_search(mcp::Session& session) {
    auto [text, is_error] =
        call(session, R"({"name":"fetch","arguments":{"isa":")" + std::string("isa_v1:") +
                          std::string(32, '0') + ":0:" + std::string(16, '0') + R"("}})");
    EXPECT_TRUE(is_error);  // no such block: the lookup fails before the catalog is needed
    auto [found, failed] =
        call(session, R"({"name":"search","arguments":{"q":"shepherd","all_results":true}})");
    EXPECT_FALSE(failed) << found;
    return found;
  }

  // The tests that count requests here run with TENANT_ID unset, so this is also the tenant the
  // server uses when none is named.
  static constexpr char kLibraryPath[] = "/v1/tenants/theological-studies/library";

  static test_support::Sandbox* sandbox_;
  // The const covers the Stores object only, not what its pointers lead to, so the catalog cache
  // can still fill during a test.
  std::shared_ptr<const Stores> stores_ = std::make_shared<const Stores>();
  common::Runtime runtime_;
  std::shared_ptr<Peer> peer_;
};

test_support::Sandbox* Tools::sandbox_ = nullptr;

TEST_F(Tools, AContourSearchSurvivesAClientThatCannotTakeItsProgress) {
  auto session = connect(/*broken=*/true);
  auto [text, is_error] = call(*session, R"({"name":"search","arguments":{"q":"my shepherd"},)"
                                         R"("_meta":{"progressToken":4}})");
  ASSERT_FALSE(is_error) << text;
  auto out = json::Document::parse(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->root()["contours"].error(), simdjson::SUCCESS);
  // No HTTP head was passed, so the caller is the fixed local one. The expected text includes the
  // quotes because minified() prints the value as JSON.
  EXPECT_EQ(json::minified(out->root()["attribution"]["mcp_caller"]), R"("stdio-local")");
}

TEST_F(Tools, TheProgressMessageIsTheShortlistAsCompactJson) {
  auto session = connect();
  auto [text, is_error] = call(*session, R"({"name":"search","arguments":{"q":"my shepherd"},)"
                                         R"("_meta":{"progressToken":"t"}})");
  ASSERT_FALSE(is_error) << text;
  const auto sent = peer_->sent();
  // The tool's own answer comes back through exchange(), not through the peer, so the single entry
  // is the progress note.
  ASSERT_EQ(sent.size(), 1u);
  auto note = json::Document::parse(sent[0]);
  ASSERT_TRUE(note);
  auto out = json::Document::parse(text);
  ASSERT_TRUE(out);
  std::string_view message;
  ASSERT_EQ(note->root()["params"]["message"].get_string().get(message), simdjson::SUCCESS);
  // get_string() has undone the JSON escaping, so this compares the note byte for byte with the
  // contours of the final answer, member order and spacing included.
  EXPECT_EQ(message, json::minified(out->root()["contours"]));
  EXPECT_EQ(json::minified(note->root()["params"]["progress"]), "1");
  EXPECT_EQ(json::minified(note->root()["params"]["total"]), "2");
}

TEST_F(Tools, TheCatalogIsFetchedOnceForTenMinutesOfSearches) {
  sandbox_->reset();
  auto session = connect();
  EXPECT_FALSE(stores_->library->cache_fresh());
  for (int i = 0; i < 3; ++i) fetch_missing_block_and_search(*session);
  EXPECT_EQ(backend_requests(kLibraryPath), 1u);
  EXPECT_TRUE(stores_->library->cache_fresh());
  // The library tool itself always asks the service.
  call(*session, R"({"name":"library"})");
  call(*session, R"({"name":"library"})");
  EXPECT_EQ(backend_requests(kLibraryPath), 3u);
}

TEST_F(Tools, EverySessionOfTheServerSharesOneCatalogCache) {
  sandbox_->reset();
  auto server = LarchMcpServer::from_env(stores_);
  ASSERT_TRUE(server);
  // Each session gets its own copy of the server, as over HTTP.
  const LarchMcpServer copy = *server;
  // Comparing addresses proves that a copied server refers to the same stores instead of
  // duplicating them.
  EXPECT_EQ(&copy.stores(), &server->stores());
  // open() takes its server by value, so passing *server makes yet another copy and leaves the
  // original usable.
  auto first = open(*server);
  auto second = open(copy);
  fetch_missing_block_and_search(*first);
  fetch_missing_block_and_search(*second);
  EXPECT_EQ(backend_requests(kLibraryPath), 1u);

  // A server on stores of its own starts with an empty cache.
  auto elsewhere = LarchMcpServer::from_env(std::make_shared<const Stores>());
  ASSERT_TRUE(elsewhere);
  auto third = open(std::move(*elsewhere));
  fetch_missing_block_and_search(*third);
  // The log was not reset in between: one request came from the two sessions sharing stores, one
  // from this server's empty cache.
  EXPECT_EQ(backend_requests(kLibraryPath), 2u);
}

TEST_F(Tools, SurveyOutputLeavesTheCursorOutOnTheLastPage) {
  auto session = connect();
  // The sandbox must hold at least 2 and at most 50 veins: a page of 50 has to be the last one,
  // and a page of 1 must leave more to read.
  auto [page, is_error] = call(*session, R"({"name":"survey_veins","arguments":{"rows":50}})");
  ASSERT_FALSE(is_error) << page;
  // Searching the raw text shows that the key itself is absent, not merely null.
  EXPECT_EQ(page.find("next_cursor"), std::string::npos) << page;
  auto [first, failed] = call(*session, R"({"name":"survey_veins","arguments":{"rows":1}})");
  ASSERT_FALSE(failed) << first;
  auto d = json::Document::parse(first);
  ASSERT_TRUE(d);
  std::vector<std::string> keys;
  const json::Object page_object = d->root().get_object().value();
  for (const auto m : page_object) keys.emplace_back(m.key);
  // Comparing vectors fixes the order of the members as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"total_veins", "returned_veins", "rows", "next_cursor"}));
}

// Over HTTP every call names its caller afresh from the request's Authorization header, whatever
// the HTTP gate in front of it let through.
TEST_F(Tools, OverHttpEachCallResolvesItsCallerFromTheBearerHeader) {
  ::setenv("TENANT_ID", "theological-studies", 1);
  auto stores = std::make_shared<Stores>();
  // Rows are keyed by the hash of the token, so the plain token is not a key. The second field of
  // the user-8 row is what makes its token count as expired.
  stores->tokens->memory().with([](auto& rows) {
    rows[bearer_auth::hash_secret("good-token")] = TokenStore::MemoryToken{"user-7", {}, {}};
    rows[bearer_auth::hash_secret("spent-token")] =
        TokenStore::MemoryToken{"user-8", std::string("1"), {}};
  });
  auto server = LarchMcpServer::from_env_http(stores);
  ::unsetenv("TENANT_ID");
  // TENANT_ID is already removed at this point, so an early return here cannot leave it set for
  // later tests.
  ASSERT_TRUE(server);
  auto session = open(std::move(*server));
  auto head = [](std::vector<std::pair<std::string, std::string>> headers) {
    return mcp::HttpRequestHead{"POST", "/mcp", std::move(headers)};
  };
  const std::string library = R"({"name":"library","arguments":{}})";
  struct Case {
    std::string name;
    std::optional<mcp::HttpRequestHead> http;
    std::optional<std::string> error;  // none: served
  };
  // Two refusals are told apart: a request that yields no bearer token is "missing", while a token
  // that matches no live row is "401 unauthorized". With two headers the first decides, even when
  // the second would have been accepted.
  const std::vector<Case> cases = {
      {"good token", head({{"Authorization", "Bearer good-token"}}), std::nullopt},
      {"header name in any case", head({{"authorization", "bearer good-token"}}), std::nullopt},
      {"no HTTP head", std::nullopt, "missing Authorization Bearer"},
      {"no header", head({{"Host", "localhost"}}), "missing Authorization Bearer"},
      {"other scheme", head({{"Authorization", "Basic good-token"}}),
       "missing Authorization Bearer"},
      {"not visible ASCII", head({{"Authorization", "BearerÂ good-token"}}),
       "missing Authorization Bearer"},
      {"first header counts",
       head({{"Authorization", "Bearer nobody"}, {"Authorization", "Bearer good-token"}}),
       "401 unauthorized"},
      {"unknown token", head({{"Authorization", "Bearer nobody"}}), "401 unauthorized"},
      {"expired token", head({{"Authorization", "Bearer spent-token"}}), "401 unauthorized"},
  };
  // All cases share one session and the accepted ones come first, so a caller remembered from an
  // earlier call would let the later cases through and fail the test.
  for (const auto& c : cases) {
    auto [text, is_error] = call(*session, library, c.http);
    EXPECT_EQ(is_error, c.error.has_value()) << c.name << ": " << text;
    if (c.error) {
      EXPECT_EQ(text, *c.error) << c.name;
    }
  }
  // A search is served to the account behind the token and counted against it.
  auto [found, failed] = call(*session, R"({"name":"search","arguments":{"q":"shepherd"}})",
                              head({{"Authorization", "Bearer good-token"}}));
  ASSERT_FALSE(failed) << found;
  auto out = json::Document::parse(found);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::minified(out->root()["attribution"]["mcp_caller"]), R"("pat:user-7")");
  // The quota row is keyed by the account without the "pat:" prefix. The two library calls served
  // above cost nothing, so the search alone makes the count 1.
  EXPECT_EQ(stores->quota->memory().with([](auto& rows) { return rows["user-7"].uses; }), 1u);
}

}  // namespace
}  // namespace host
