// Tool calls of HTTP callers: what each call debits, which blocks the serving caps let through,
// and what a refused or capped block looks like, against the sandbox serving the whole KJV.
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "host/accounts/bearer_auth.hpp"
#include "host/tests/store_support.hpp"
#include "host/tests/tool_text.hpp"
#include "host/tools/mcp_handler.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/sandbox_log.hpp"

namespace host {
namespace {

namespace json = common::json;
using reconstruction::InsertVerdict;
using sdk::wire::Receipt;
using test_support::run;
using Tier = quota::Tier;

constexpr char kTenant[] = "theological-studies";
// A tenant exempt from quota while no subscriptions table is configured.
constexpr char kExemptTenant[] = "kestrel";
constexpr char kOwner[] = "b643cc008f8197e0";
// Works of the corpus, by their qids.
constexpr char kGenesis[] = "3e1af03bf548bd4b03f6b136225c74de";  // 3851 words, 5 pages
constexpr char kRuth[] = "84164abe4df5a5e099fa8f95380a352b";     // 258 words, 1 page
constexpr char kEzra[] = "7ee16422d55c6248e68e47743ccb11dd";     // 745 words, 1 page
constexpr char kDaniel[] = "5949c1f337ce8fb4c8c3635351ee6ff6";   // not in the catalog

std::string isa(const std::string& qid, int block) {
  return "isa_v1:" + qid + ":" + std::to_string(block) + ":" + kOwner;
}

class Metered : public test_support::StoreTest {
 protected:
  static void SetUpTestSuite() {
    const std::string corpus = test_support::full_corpus_path(&why_not_);
    if (corpus.empty()) return;
    sandbox_ = new test_support::Sandbox(test_support::Sandbox::Options{
        {kTenant, kExemptTenant}, {test_support::kTestSeedHex}, corpus});
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    if (!sandbox_) GTEST_SKIP() << why_not_;
    StoreTest::SetUp();
    sandbox_->reset();
    env_.set("LARCH_API_URL", sandbox_->base_url());
    env_.set("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(test_support::kTestSeedHex));
    env_.set("TENANT_ID", kTenant);
    add_token("account-token", "acct-1", std::nullopt);
  }

  void add_token(const std::string& token, const std::string& canonical,
                 std::optional<std::uint32_t> calls) {
    const std::string hash = bearer_auth::hash_secret(test_support::secret_token(token));
    stores_->tokens->memory().with([&](auto& rows) {
      rows[hash] = TokenStore::MemoryToken{canonical, std::nullopt, calls};
    });
  }
  std::optional<std::uint32_t> calls_left(const std::string& token) {
    const std::string hash = bearer_auth::hash_secret(token);
    return stores_->tokens->memory().with([&](auto& rows) -> std::optional<std::uint32_t> {
      const auto it = rows.find(hash);
      if (it == rows.end()) return std::nullopt;
      return it->second.calls_remaining;
    });
  }
  std::uint32_t uses(const std::string& canonical) {
    return stores_->quota->memory().with([&](auto& rows) {
      const auto it = rows.find(canonical);
      return it == rows.end() ? 0u : it->second.uses;
    });
  }
  void set_tier(const std::string& canonical, Tier tier) {
    stores_->quota->memory().with([&](auto& rows) { rows[canonical].tier = tier; });
  }

  LarchMcpServer server() {
    auto made = LarchMcpServer::from_env_http(stores_);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  static mcp::RequestContext as(const std::string& token) {
    mcp::RequestContext context;
    context.http = mcp::HttpRequestHead{"POST", "/mcp", {{"Authorization", "Bearer " + token}}};
    return context;
  }

  ToolResult search(const std::string& token, const std::string& q = "in the beginning") {
    const LarchMcpServer s = server();
    SearchRequest request{q, true, std::nullopt, std::nullopt};
    return run(s.larch_search(std::move(request), as(token)));
  }
  ToolResult fetch(const std::string& token, const std::string& address) {
    const LarchMcpServer s = server();
    return run(s.larch_get(GetRequest{address}, as(token)));
  }
  Receipt receipt(const std::string& address) {
    const LarchMcpServer s = server();
    auto found = run(s.api().block_by_isa(address));
    EXPECT_TRUE(found) << address;
    return found ? std::move(*found) : Receipt{};
  }

  // The text a call failed with; a call that was served reads as "(served)".
  static std::string failure(const ToolResult& result) {
    return result ? std::string("(served)") : result.error().text();
  }
  static std::string failure(const std::expected<void, ToolError>& result) {
    return result ? std::string("(served)") : result.error().text();
  }
  // A search or fetch answers with its text escaped for the answer's JSON string: read as that
  // string first, then as the document it holds.
  static json::Document parsed(const ToolResult& result) {
    EXPECT_TRUE(result) << failure(result);
    auto doc = json::Document::parse(result ? plain_text(*result) : std::string("{}"));
    EXPECT_TRUE(doc);
    return std::move(*doc);
  }
  static std::string quote_of(const json::Element& packet) {
    std::string_view quote;
    EXPECT_EQ(packet["quote"].get_string().get(quote), simdjson::SUCCESS);
    return std::string(quote);
  }

  static test_support::Sandbox* sandbox_;
  static std::string why_not_;
  std::shared_ptr<Stores> stores_ = std::make_shared<Stores>();
};

test_support::Sandbox* Metered::sandbox_ = nullptr;
std::string Metered::why_not_;

// A trial token pays one call for every search and for every fetch past the address check, also
// when the lookup then fails; listing the catalog or surveying veins costs nothing, and the usage
// counter is never touched.
TEST_F(Metered, ATrialTokenSpendsItsAllowanceOnSearchesAndFetches) {
  add_token("trial-token", "trial:t-1", 4);
  const LarchMcpServer s = server();
  ASSERT_TRUE(run(s.larch_library(as("trial-token"))));
  ASSERT_TRUE(run(s.survey_veins(SurveyVeinsRequest{}, as("trial-token"))));
  EXPECT_EQ(failure(fetch("trial-token", "isa_v1:")), "400 malformed isa");
  EXPECT_EQ(calls_left("trial-token"), 4u);

  const auto found = search("trial-token");
  EXPECT_EQ(json::minified(parsed(found).root()["attribution"]["mcp_caller"]),
            R"("pat:trial:t-1")");
  EXPECT_EQ(calls_left("trial-token"), 3u);
  ASSERT_TRUE(fetch("trial-token", isa(kGenesis, 0)));
  EXPECT_EQ(calls_left("trial-token"), 2u);
  const auto missing = fetch("trial-token", isa(kGenesis, 99999));
  EXPECT_TRUE(failure(missing).starts_with("client: ")) << failure(missing);
  EXPECT_EQ(calls_left("trial-token"), 1u);
  // The last call spends the token itself; the one after is refused.
  ASSERT_TRUE(search("trial-token"));
  EXPECT_EQ(calls_left("trial-token"), std::nullopt);
  EXPECT_EQ(failure(search("trial-token")), "401 unauthorized");
  EXPECT_EQ(uses("trial:t-1"), 0u);
}

// An account is counted once per search, also when the backend then fails, and once per block
// a fetch newly serves with verified text.
TEST_F(Metered, AnAccountIsCountedPerSearchAndPerNewlyServedBlock) {
  const auto found = search("account-token");
  EXPECT_EQ(json::minified(parsed(found).root()["attribution"]["mcp_caller"]), R"("pat:acct-1")");
  EXPECT_EQ(uses("acct-1"), 1u);

  test_support::queue_faults(*sandbox_, std::string(R"({"path":"/v1/tenants/)") + kTenant +
                                            R"(/queries","responses":[{"status":500}]})");
  const auto failed = search("account-token");
  EXPECT_TRUE(failure(failed).starts_with("client: ")) << failure(failed);
  EXPECT_EQ(uses("acct-1"), 2u);

  // Another account reads, so that no block was served to it by a search.
  add_token("reader-token", "acct-2", std::nullopt);
  struct Case {
    std::string what;
    std::string address;
    std::uint32_t uses_after;
  };
  const std::vector<Case> cases = {
      {"a new verified block", isa(kGenesis, 10), 1},
      {"the same block again", isa(kGenesis, 10), 1},
      {"a block whose verification failed", isa(kGenesis, 5), 1},
      {"an unknown block", isa(kGenesis, 99999), 1},
      {"another new block", isa(kGenesis, 20), 2},
  };
  for (const auto& c : cases) {
    (void)fetch("reader-token", c.address);
    EXPECT_EQ(uses("acct-2"), c.uses_after) << c.what;
  }
}

// A Free caller was served blocks A and B of a work. A search answering C then D serves C, whose
// link on to D is hidden because D would make a run of four, and D without its text; fetching D
// is refused outright.
TEST_F(Metered, AFreeCallerCannotRunPastThreeBlocks) {
  ASSERT_TRUE(fetch("account-token", isa(kGenesis, 0)));
  ASSERT_TRUE(fetch("account-token", isa(kGenesis, 1)));
  const Receipt c = receipt(isa(kGenesis, 2));
  const Receipt d = receipt(isa(kGenesis, 3));
  ASSERT_FALSE(c.quote.empty());
  ASSERT_FALSE(d.quote.empty());

  sdk::wire::QueryResponse response;
  response.receipts = {c, d};
  const LarchMcpServer s = server();
  ASSERT_TRUE(run(s.apply_search_run_cap("acct-1", response)));
  ASSERT_EQ(response.receipts.size(), 2u);
  const Receipt& served = response.receipts[0];
  EXPECT_EQ(served.quote, c.quote);
  EXPECT_EQ(served.forensics.prev_isa, c.forensics.prev_isa);
  EXPECT_EQ(served.forensics.next_isa, std::nullopt);
  EXPECT_EQ(served.forensics.document_next_available, false);
  EXPECT_EQ(served.forensics.expand_disabled_reason, "copyright limit reached");
  const Receipt& refused = response.receipts[1];
  EXPECT_EQ(refused.quote, "");
  EXPECT_EQ(refused.forensics.isa, d.forensics.isa);
  EXPECT_EQ(refused.forensics.next_isa, d.forensics.next_isa);

  EXPECT_EQ(failure(fetch("account-token", isa(kGenesis, 3))),
            "403 copyright limit reached: run length");
  // Blocks already served stay free to read again, with the link into the full run hidden.
  const auto again = parsed(fetch("account-token", isa(kGenesis, 2)));
  EXPECT_NE(quote_of(again.root()["results"].at(0)), "");
  EXPECT_EQ(again.root()["results"].at(0)["next_isa"].error(), simdjson::NO_SUCH_FIELD);
  const auto graph = run(stores_->graphs->load("acct-1", kGenesis));
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->nodes.size(), 3u);
  // Charged for A and B only: C came with a search, and reading it again is free.
  EXPECT_EQ(uses("acct-1"), 2u);
}

// The word and page limits come from the work's catalog entry, and a work the catalog does not
// list may be served 800 words. A Patron (runs of five) walks each work from its first block
// until a block is refused.
TEST_F(Metered, SampleLimitsOfTheCatalogCapEachWork) {
  set_tier("acct-1", Tier::Patron);
  struct Case {
    std::string work;
    std::string qid;
    int first_block;  // where five blocks in a row reach the limit
    std::string refusal;
    std::optional<std::uint32_t> max_words;
    std::optional<std::uint32_t> max_pages;
  };
  const std::vector<Case> cases = {
      {"Ruth", kRuth, 0, "403 copyright limit reached: sample.words", 258u, std::nullopt},
      {"Ezra", kEzra, 0, "403 copyright limit reached: sample.pages", std::nullopt, 1u},
      {"Daniel", kDaniel, 29, "403 copyright limit reached: sample.words", 800u, std::nullopt},
  };
  for (const auto& c : cases) {
    std::uint32_t words = 0;
    std::set<std::uint16_t> pages;
    int block = c.first_block;
    ToolResult outcome;
    for (; block < c.first_block + 5; ++block) {
      const Receipt r = receipt(isa(c.qid, block));
      outcome = fetch("account-token", isa(c.qid, block));
      if (!outcome) {
        const bool over_words =
            c.max_words && words + reconstruction::word_count(r.quote) > *c.max_words;
        std::set<std::uint16_t> with = pages;
        with.insert(r.page);
        EXPECT_TRUE(over_words || (c.max_pages && with.size() > *c.max_pages)) << c.work;
        break;
      }
      words += reconstruction::word_count(r.quote);
      pages.insert(r.page);
    }
    ASSERT_LT(block, c.first_block + 5) << c.work << " was never refused";
    EXPECT_GT(block, c.first_block) << c.work;
    EXPECT_EQ(failure(outcome), c.refusal) << c.work;
  }
}

// Without the catalog no work's limits are known: a search still answers, with every block
// stripped of its text, while a fetch fails.
TEST_F(Metered, WithoutTheCatalogSearchesServeNoTextAndFetchesFail) {
  test_support::queue_faults(
      *sandbox_, std::string(R"({"path":"/v1/tenants/)") + kTenant +
                     R"(/library","responses":[{"status":500},{"status":500},{"status":500}]})");
  const auto found = parsed(search("account-token"));
  const json::Array results = found.root()["results"].get_array().value();
  ASSERT_GT(results.size(), 0u);
  for (const auto packet : results) {
    EXPECT_EQ(quote_of(packet), "");
    EXPECT_EQ(json::minified(packet["receipt"]["quote"]), R"("")");
  }
  EXPECT_EQ(failure(fetch("account-token", isa(kGenesis, 0))), "library backend unavailable");
  EXPECT_NE(log().find("library fetch failed"), std::string::npos);
}

// A tenant exempt from quota debits no one and caps nothing: every caller reads as a Patron with
// no limits at all.
TEST_F(Metered, AnExemptTenantNeitherDebitsNorCaps) {
  env_.set("TENANT_ID", kExemptTenant);
  ASSERT_TRUE(search("account-token"));
  for (int block = 0; block < 8; ++block) {
    const auto served = parsed(fetch("account-token", isa(kGenesis, block)));
    if (block != 5) {
      EXPECT_NE(quote_of(served.root()["results"].at(0)), "") << block;
    }
  }
  EXPECT_EQ(uses("acct-1"), 0u);
  EXPECT_EQ(run(stores_->graphs->load("acct-1", kGenesis))->nodes.size(), 0u);
}

// The stores' own failures reach the caller with their texts; a search whose blocks cannot be
// recorded serves them without text rather than failing.
TEST_F(Metered, StoreFailuresEndCallsWithTheirTexts) {
  test_support::dynalite();
  env_.set("MCP_SUBSCRIPTIONS_TABLE", "larch-no-such-subscriptions");
  EXPECT_EQ(failure(search("account-token")), "quota backend unavailable");
  EXPECT_EQ(failure(fetch("account-token", isa(kGenesis, 0))), "quota backend unavailable");

  env_.set("MCP_SUBSCRIPTIONS_TABLE", std::nullopt);
  env_.set("MCP_RECONSTRUCTION_TABLE", "larch-no-such-reconstruction");
  EXPECT_EQ(failure(fetch("account-token", isa(kGenesis, 0))),
            "reconstruction backend unavailable");
  // A verified block that cannot be recorded loses its text; a block that needs no record but
  // whose neighbours cannot be judged ends the search.
  const LarchMcpServer s = server();
  sdk::wire::QueryResponse verified;
  verified.receipts = {receipt(isa(kGenesis, 0))};
  ASSERT_TRUE(run(s.apply_search_run_cap("acct-1", verified)));
  EXPECT_EQ(verified.receipts.at(0).quote, "");
  sdk::wire::QueryResponse with_failed = verified;
  with_failed.receipts.push_back(receipt(isa(kGenesis, 5)));
  EXPECT_EQ(failure(run(s.apply_search_run_cap("acct-1", with_failed))),
            "reconstruction backend unavailable");
  EXPECT_EQ(uses("acct-1"), 0u);
}

boost::asio::awaitable<bool> cap(const LarchMcpServer* server, std::string caller,
                                 std::shared_ptr<sdk::wire::QueryResponse> response) {
  auto capping = server->apply_search_run_cap(std::move(caller), *response);
  auto capped = co_await std::move(capping);
  co_return capped.has_value();
}

// Many searches of one caller over neighbouring blocks of one work at once, with the graphs in
// DynamoDB: whatever order the races fall in, no run in the stored graph is longer than the
// caller's tier allows.
TEST_F(Metered, ConcurrentSearchesOfOneCallerNeverOutgrowTheRunCap) {
  test_support::dynalite();
  env_.set("MCP_RECONSTRUCTION_TABLE", test_support::kReconstruction);
  const std::string caller = "acct-race-" + std::to_string(::getpid());
  std::vector<Receipt> blocks;
  for (int block = 40; block < 52; ++block) blocks.push_back(receipt(isa(kGenesis, block)));
  const LarchMcpServer s = server();
  ASSERT_TRUE(run(s.refresh_library()));

  std::vector<std::future<bool>> done;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    auto response = std::make_shared<sdk::wire::QueryResponse>();
    response->receipts = {blocks[i], blocks[i + 1]};
    auto finished = std::make_shared<std::promise<bool>>();
    done.push_back(finished->get_future());
    boost::asio::co_spawn(
        test_support::runtime().io(), cap(&s, caller, response),
        [finished](std::exception_ptr e, bool ok) { finished->set_value(!e && ok); });
  }
  for (auto& f : done) EXPECT_TRUE(f.get());

  const auto graph = run(stores_->graphs->load(caller, kGenesis));
  ASSERT_TRUE(graph);
  EXPECT_FALSE(graph->nodes.empty());
  for (const auto& node : graph->nodes) {
    EXPECT_LE(reconstruction::component_canonicals(graph->nodes, node.canonical).size(), 3u)
        << node.canonical;
  }
}

}  // namespace
}  // namespace host
