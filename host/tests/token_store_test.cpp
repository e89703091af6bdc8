/*
 * Exercises token lookup and trial allowances on the store's in-memory records and on tables in a
 * local dynalite. The environment decides which is used: with no table configured the store works
 * in memory, otherwise it queries the table its route names. Tests plant a record directly, call
 * the store, then look at the record again, because deletions and remaining counts matter as much
 * as the returned value. Tokens are made with secret_token, which lets the fixture check at
 * teardown that none of them reached the log.
 */
#include "host/accounts/token_store.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/tests/store_support.hpp"

namespace host::token_store {
namespace {

using aws::dynamodb::AttributeMap;
using aws::dynamodb::AttributeValue;
using test_support::run;
using test_support::secret_token;

// Text made of digits is read as Unix seconds, and other text must have the calendar form with its
// time and a closing zone part. A value that fits neither, or exceeds 64 bits, gives no instant.
TEST(Instant, ParsesDigitsAndCalendarForms) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"1797210000", 1797210000},
      {"2026-12-14T01:00:00Z", 1797210000},
      {"  1700000000  ", 1700000000},
      {"-5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"2026-02-30T00:00:00Z", 1772409600},  // lands on 2 March
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01 00:00:00Z", 1767225600},
      {"2026-01-01T99:99:99.123+05:00", 1767225600 + 99 * 3600 + 99 * 60 + 99},
      {"+026-01-01T00:00:00Z", ymd_hms_to_unix(26, 1, 1, 0, 0, 0)},
      {"2026-0a-01T00:00:00Z", std::nullopt},
      {"2026-é1-01T00:00:00Z", std::nullopt},  // a cut inside a two-byte character
      {"1970-01-01T00:00:00Z", 0},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  // Month and day are range-checked, but the day is not matched to the month: 30 February is
  // counted on from 1 February and lands on 2 March. Hours, minutes and seconds are added
  // unchecked, while the fraction and the offset are ignored, so 99:99:99.123+05:00 adds 356400 +
  // 5940 + 99 = 362439 seconds to the start of the day.
  for (const auto& c : cases) EXPECT_EQ(parse_instant_secs(c.text), c.secs) << c.text;
  EXPECT_EQ(ymd_hms_to_unix(2026, 12, 14, 1, 0, 0), 1797210000u);
  EXPECT_EQ(ymd_hms_to_unix(1960, 1, 1, 0, 0, 5), 5u);  // years before 1970 add nothing
  // Day 0 gives the same instant as day 1; the count of elapsed days does not go below zero.
  EXPECT_EQ(ymd_hms_to_unix(2024, 3, 0, 0, 0, 0), ymd_hms_to_unix(2024, 3, 1, 0, 0, 0));
  EXPECT_EQ(ymd_hms_to_unix(2024, 3, 1, 0, 0, 0) - ymd_hms_to_unix(2024, 2, 1, 0, 0, 0),
            29u * 86400);
  EXPECT_TRUE(is_leap(2000));
  EXPECT_TRUE(is_leap(2024));
  // A century year is a leap year when it divides by 400, which 2000 does and 1900 does not.
  EXPECT_FALSE(is_leap(1900));
  EXPECT_FALSE(is_leap(2026));
}

// A token is expired from the very second it names. A missing or unreadable expiry means that it
// does not expire.
TEST(Instant, ExpiryIncludesTheInstantItself) {
  EXPECT_TRUE(token_is_expired("100", 100));
  EXPECT_FALSE(token_is_expired("101", 100));
  EXPECT_FALSE(token_is_expired(std::nullopt, 100));
  EXPECT_FALSE(token_is_expired("never", 100));
  // The expected digits are the well-known SHA-256 of "abc", which ties the stored sort key to the
  // standard hash in lowercase hex.
  EXPECT_EQ(sk_for_secret("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The base fixture has cleared the table settings, so calls on the store here reach its in-memory
// records. Those are filed under the token's hash, and the helpers must hash the token in the same
// way to find them.
class MemoryTokens : public test_support::StoreTest {
 protected:
  TokenStore store_;

  void put(const std::string& token, MemoryToken row) {
    store_.memory().with([&](auto& rows) { rows[bearer_auth::hash_secret(token)] = row; });
  }
  bool present(const std::string& token) {
    return store_.memory().with(
        [&](auto& rows) { return rows.contains(bearer_auth::hash_secret(token)); });
  }
  // An empty result means a record without a limit. Ask only for a token that is still present: at
  // throws for a missing record, and an exception inside with poisons the store.
  std::optional<std::uint32_t> calls(const std::string& token) {
    return store_.memory().with(
        [&](auto& rows) { return rows.at(bearer_auth::hash_secret(token)).calls_remaining; });
  }
};

TEST_F(MemoryTokens, ResolutionAndExpiry) {
  const auto now = std::to_string(unix_now());
  const auto user = secret_token("mem-user"), trial = secret_token("mem-trial-expired"),
             old = secret_token("mem-old"), unknown = secret_token("mem-unknown");
  put(user, {"user-1", std::to_string(unix_now() + 3600), std::nullopt});
  // The expiry is the current second, which already counts as expired, so the test needs no
  // waiting.
  put(trial, {"trial:t1", now, 3});
  put(old, {"user-2", "2000-01-01T00:00:00Z", std::nullopt});
  EXPECT_EQ(run(store_.resolve_secret(user)), "user-1");
  EXPECT_EQ(run(store_.resolve_secret(unknown)), std::nullopt);
  EXPECT_EQ(run(store_.resolve_secret(trial)), std::nullopt);
  EXPECT_FALSE(present(trial));  // an expired trial record goes
  EXPECT_EQ(run(store_.resolve_secret(old)), std::nullopt);
  EXPECT_TRUE(present(old));  // other expired records stay
}

TEST_F(MemoryTokens, AllowanceCountsDownAndSpendsTheToken) {
  const auto two = secret_token("mem-two"), zero = secret_token("mem-zero"),
             unlimited = secret_token("mem-unlimited"), expired = secret_token("mem-expired");
  put(two, {"trial:a", std::nullopt, 2});
  put(zero, {"trial:b", std::nullopt, 0});
  put(unlimited, {"trial:c", std::nullopt, std::nullopt});
  put(expired, {"trial:d", "1", 5});
  EXPECT_TRUE(run(store_.consume_trial_call(two)));
  EXPECT_EQ(calls(two), 1u);
  // This call takes the last unit: the count goes from 2 to 1 to none, and the record is removed
  // instead of being kept at zero.
  EXPECT_TRUE(run(store_.consume_trial_call(two)));
  EXPECT_FALSE(present(two));
  EXPECT_FALSE(run(store_.consume_trial_call(two)));
  EXPECT_FALSE(run(store_.consume_trial_call(zero)));
  // A record that already holds zero is refused but left in place; removal belongs to the call
  // that spends the last unit.
  EXPECT_TRUE(present(zero));
  // Without a count the token has no limit, so repeated calls keep succeeding.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(store_.consume_trial_call(unlimited)));
  EXPECT_FALSE(run(store_.consume_trial_call(expired)));
  // Consumption checks the expiry before the allowance, so the five remaining calls do not help,
  // and the expired record is removed.
  EXPECT_FALSE(present(expired));
  EXPECT_FALSE(run(store_.consume_trial_call(secret_token("mem-nobody"))));
}

// Eight threads make ten attempts each, 80 in all for an allowance of 40. Checking and
// decrementing must happen as one step, or two threads could both take the same last unit.
TEST_F(MemoryTokens, ConcurrentConsumptionSpendsExactlyTheAllowance) {
  const auto token = secret_token("mem-concurrent");
  constexpr int kAllowance = 40;
  put(token, {"trial:c", std::nullopt, kAllowance});
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) allowed += store_.consume_trial_memory(token) ? 1 : 0;
    });
  }
  // The threads use the local token and counter by reference, so they must finish before the total
  // is read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), kAllowance);
  EXPECT_FALSE(present(token));
}

// Outside the fixture: the death test's child must write to the real standard error.
TEST(MemoryTokenPoison, PoisonedStoreEndsEveryOperation) {
  // This style starts the child by running the test program again instead of continuing from a
  // bare fork, which matters when earlier tests have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto token = secret_token("mem-poison");
  TokenStore store_;
  EXPECT_EXIT(
      {
        try {
          // An exception that leaves the callback marks the store as poisoned, since the records
          // may have been left half changed.
          store_.memory().with([](auto&) -> int { throw std::runtime_error("inside"); });
        } catch (const std::runtime_error&) {
        }
        try {
          // A poisoned store throws instead of answering that the token is unknown. Exit code 3
          // shows that the error arrived; had the call returned normally, the child would exit
          // with 0 and fail the test.
          run(store_.resolve_secret(token));
        } catch (const common::PoisonedError& e) {
          std::fprintf(stderr, "fatal: %s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "fatal: token store poisoned");
}

// Token items in dynalite, in both layouts.
class DynamoTokens : public test_support::StoreTest {
 protected:
  TokenStore store_;

  // The database is started and the AWS variables are set before standard error is captured and
  // before a test makes its first store call.
  void SetUp() override {
    test_support::dynalite();
    StoreTest::SetUp();
  }

  void use_separate() { env_.set("MCP_TOKENS_TABLE", test_support::kTokens); }
  void use_shared(const char* zone = "prod") {
    env_.set("KESTREL_TABLE", test_support::kShared);
    env_.set("KESTREL_ZONE", zone);
  }

  // A token item of the separate layout, with further attributes.
  void put_separate(const std::string& token, const std::string& canonical, AttributeMap extra) {
    extra["canonical_id"] = AttributeValue::s(canonical);
    extra["sk"] = AttributeValue::s(sk_for_secret(token));
    // ASSERT_TRUE leaves only this helper. The failure is recorded, but the calling test carries
    // on.
    ASSERT_TRUE(test_support::raw_dynamo().put_item({test_support::kTokens, extra, {}, {}, {}}));
  }
  // The partition key uses just the first four characters of the token, so "ddb-shared-b" gets
  // "mcptok#ddb-", and tokens with the same start are told apart by sk. The index attributes must
  // match what the shared route queries, zone included, or the store will not find the item.
  void put_shared(const std::string& token, const std::string& zone, AttributeMap extra) {
    extra["pk"] = AttributeValue::s("mcptok#" + token.substr(0, 4));
    extra["sk"] = AttributeValue::s(sk_for_secret(token));
    extra["gsi1pk"] = AttributeValue::s("tokhash#" + zone + "#" + sk_for_secret(token));
    extra["gsi1sk"] = AttributeValue::s("tok");
    ASSERT_TRUE(test_support::raw_dynamo().put_item({test_support::kShared, extra, {}, {}, {}}));
  }
  std::optional<AttributeMap> get_separate(const std::string& token, const std::string& canonical) {
    const auto r =
        test_support::raw_dynamo().get_item({test_support::kTokens,
                                             {{"canonical_id", AttributeValue::s(canonical)},
                                              {"sk", AttributeValue::s(sk_for_secret(token))}},
                                             {},
                                             {},
                                             true});
    // A failed request and an absent item both come back empty. This check separates them, so a
    // test that expects a deletion cannot pass because the read failed.
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

const AttributeValue kActive = AttributeValue::s("active");

TEST_F(DynamoTokens, ResolvesActiveUnexpiredItemsInBothLayouts) {
  use_separate();
  const auto a = secret_token("ddb-sep-a");
  put_separate(a, "user-a", {{"status", kActive}});
  EXPECT_EQ(run(store_.resolve_secret(a)), "user-a");
  EXPECT_EQ(run(store_.resolve_secret(secret_token("ddb-sep-unknown"))), std::nullopt);

  // The separate table stays configured underneath, so this part also shows that the shared table
  // takes precedence. The inner scope ends before the fixture's own, which lets the settings
  // unwind in order.
  test_support::ScopedEnv shared;
  shared.set("KESTREL_TABLE", test_support::kShared);
  shared.set("KESTREL_ZONE", "prod");
  const auto b = secret_token("ddb-shared-b");
  put_shared(b, "prod", {{"status", kActive}, {"canonical_id", AttributeValue::s("user-b")}});
  EXPECT_EQ(run(store_.resolve_secret(b)), "user-b");
  // The same item under another zone is not found.
  shared.set("KESTREL_ZONE", "dev");
  EXPECT_EQ(run(store_.resolve_secret(b)), std::nullopt);
  // A zone that cannot be determined refuses without touching the table.
  shared.set("KESTREL_ZONE", "nowhere");
  EXPECT_EQ(run(store_.resolve_secret(b)), std::nullopt);
  EXPECT_FALSE(run(store_.consume_trial_call(b)));
}

TEST_F(DynamoTokens, StatusExpiryAndOddAttributeTypes) {
  use_separate();
  const auto now = unix_now();
  // Status must be the string "active" exactly; another case, another type or no status at all
  // refuses the token. Expiry works the other way: a number, a map or an impossible date is
  // treated as no expiry, so the token with the number 1 still resolves.
  const struct {
    const char* token;
    AttributeMap attrs;
    std::optional<std::string> expect;
  } cases[] = {
      {"ddb-status-case", {{"status", AttributeValue::s("Active")}}, std::nullopt},
      {"ddb-status-none", {}, std::nullopt},
      {"ddb-status-number", {{"status", AttributeValue::n("1")}}, std::nullopt},
      {"ddb-status-list", {{"status", AttributeValue{"L", R"([{"S":"active"}])"}}}, std::nullopt},
      {"ddb-expires-now",
       {{"status", kActive}, {"expires_at", AttributeValue::s(std::to_string(now))}},
       std::nullopt},
      {"ddb-expires-later",
       {{"status", kActive}, {"expires_at", AttributeValue::s(std::to_string(now + 60))}},
       "owner"},
      {"ddb-expires-number",
       {{"status", kActive}, {"expires_at", AttributeValue::n("1")}},
       "owner"},
      {"ddb-expires-garbage",
       {{"status", kActive}, {"expires_at", AttributeValue::s("2026-13-01T00:00:00Z")}},
       "owner"},
      {"ddb-expires-map",
       {{"status", kActive}, {"expires_at", AttributeValue{"M", "{}"}}},
       "owner"},
  };
  for (const auto& c : cases) {
    const auto token = secret_token(c.token);
    put_separate(token, "owner", c.attrs);
    EXPECT_EQ(run(store_.resolve_secret(token)), c.expect) << c.token;
  }
}

TEST_F(DynamoTokens, CanonicalIdFallsBackToPk) {
  use_separate();
  const auto token = secret_token("ddb-canonical-number");
  // canonical_id is the table key and must be S; a shared-table item shows the fallback.
  test_support::ScopedEnv shared;
  shared.set("KESTREL_TABLE", test_support::kShared);
  shared.set("KESTREL_ZONE", "e2e");
  // The numeric canonical_id does not count as an id, and pk has no "mcptok#" prefix, so "user-7"
  // is taken as the owner. The index attributes are written by hand because put_shared would set a
  // prefixed pk.
  AttributeMap item = {{"status", kActive},
                       {"pk", AttributeValue::s("user-7")},
                       {"sk", AttributeValue::s(sk_for_secret(token))},
                       {"canonical_id", AttributeValue::n("12")},
                       {"gsi1pk", AttributeValue::s("tokhash#e2e#" + sk_for_secret(token))},
                       {"gsi1sk", AttributeValue::s("tok")}};
  ASSERT_TRUE(test_support::raw_dynamo().put_item({test_support::kShared, item, {}, {}, {}}));
  EXPECT_EQ(run(store_.resolve_secret(token)), "user-7");
}

TEST_F(DynamoTokens, ExpiredTrialItemsAreDeletedOthersStay) {
  use_separate();
  const auto trial = secret_token("ddb-expired-trial");
  const auto user = secret_token("ddb-expired-user");
  put_separate(trial, "trial:x", {{"status", kActive}, {"expires_at", AttributeValue::s("5")}});
  put_separate(user, "user-x", {{"status", kActive}, {"expires_at", AttributeValue::s("5")}});
  // Resolving is what deletes the item, and the deletion has finished by the time the call
  // returns. The "trial:" prefix of the owner decides it; both items have the same expiry.
  EXPECT_EQ(run(store_.resolve_secret(trial)), std::nullopt);
  EXPECT_EQ(run(store_.resolve_secret(user)), std::nullopt);
  EXPECT_FALSE(get_separate(trial, "trial:x"));
  EXPECT_TRUE(get_separate(user, "user-x"));
}

TEST_F(DynamoTokens, AllowanceConsumption) {
  use_separate();
  // Text that is not a 32-bit count reads as no limit, so "abc", "-1" and "4294967296", one above
  // the largest such value, are allowed and left unchanged. Real numbers count down: 3 becomes 2,
  // 0 is refused and stays, and 1 is spent by deleting the item.
  const struct {
    const char* token;
    std::optional<AttributeValue> calls;
    bool allowed;
    std::optional<std::string> left;  // calls_remaining after, or nothing when deleted
    bool deleted;
  } cases[] = {
      {"ddb-calls-abc", AttributeValue::s("abc"), true, "abc", false},
      {"ddb-calls-neg", AttributeValue::s("-1"), true, "-1", false},
      {"ddb-calls-big", AttributeValue::s("4294967296"), true, "4294967296", false},
      {"ddb-calls-none", std::nullopt, true, std::nullopt, false},
      {"ddb-calls-zero", AttributeValue::n("0"), false, "0", false},
      {"ddb-calls-three", AttributeValue::n("3"), true, "2", false},
      // A count stored as text reads as an allowance, but the numeric decrement cannot apply.
      {"ddb-calls-string-digits", AttributeValue::s("3"), false, "3", false},
      {"ddb-calls-one", AttributeValue::n("1"), true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto token = secret_token(c.token);
    AttributeMap attrs = {{"status", kActive}};
    if (c.calls) attrs["calls_remaining"] = *c.calls;
    put_separate(token, "trial:" + std::string(c.token), attrs);
    EXPECT_EQ(run(store_.consume_trial_call(token)), c.allowed) << c.token;
    const auto after = get_separate(token, "trial:" + std::string(c.token));
    EXPECT_EQ(!after, c.deleted) << c.token;
    // A row without an expected count checks just that the item is still there.
    if (after && c.left) {
      EXPECT_EQ(after->at("calls_remaining").value, *c.left) << c.token;
    }
  }
  // A spent token is refused afterwards and resolves to nothing.
  const auto spent = secret_token("ddb-calls-one");
  EXPECT_FALSE(run(store_.consume_trial_call(spent)));
  EXPECT_EQ(run(store_.resolve_secret(spent)), std::nullopt);
  // Expired: deleted and refused, whatever the status.
  const auto expired = secret_token("ddb-calls-expired");
  // The owner is an ordinary user and there is no status. Consumption deletes an expired item
  // regardless of its owner, whereas resolving removes expired trial items and keeps those of
  // users.
  put_separate(
      expired, "user-e",
      {{"expires_at", AttributeValue::s("100")}, {"calls_remaining", AttributeValue::n("9")}});
  EXPECT_FALSE(run(store_.consume_trial_call(expired)));
  EXPECT_FALSE(get_separate(expired, "user-e"));
}

TEST_F(DynamoTokens, ConcurrentConsumptionAllowsExactlyTheAllowance) {
  use_separate();
  constexpr int kAllowance = 8;
  const auto token = secret_token("ddb-concurrent");
  put_separate(
      token, "trial:race",
      {{"status", kActive}, {"calls_remaining", AttributeValue::n(std::to_string(kAllowance))}});
  // The captures live in the lambda object and not in the coroutine's frame, so the lambda needs a
  // name that outlives the run. Calling a temporary would leave the coroutine with dangling
  // captures after its first suspension.
  auto many = [this, token]() -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<std::promise<bool>>> results;
    std::vector<std::future<bool>> futures;
    for (int i = 0; i < kAllowance; ++i) {
      // The completion handler shares ownership of the promise, which therefore lasts until the
      // result has been delivered.
      auto p = std::make_shared<std::promise<bool>>();
      futures.push_back(p->get_future());
      boost::asio::co_spawn(ex, store_.consume_trial_call(token),
                            [p](std::exception_ptr e, bool allowed) {
                              // An exception is passed on through the future and fails the test as
                              // an error; it would otherwise be mistaken for a refused call.
                              if (e) {
                                p->set_exception(e);
                              } else {
                                p->set_value(allowed);
                              }
                            });
    }
    int allowed = 0;
    for (auto& f : futures) {
      // Waiting on a future blocks its thread. Doing so on a blocking thread leaves the runtime's
      // own threads free to run the calls being waited for.
      auto wait = [&f] { return f.get(); };
      allowed += co_await common::spawn_blocking(std::move(wait)) ? 1 : 0;
    }
    co_return allowed;
  };
  // Eight calls compete for eight units of one item, so all must succeed: losing a race for the
  // item must not turn into a refusal. The two checks that follow catch the opposite error, since
  // two calls sharing one unit would leave a ninth call or the item behind.
  EXPECT_EQ(run(many()), kAllowance);
  EXPECT_FALSE(run(store_.consume_trial_call(token)));
  EXPECT_FALSE(get_separate(token, "trial:race"));
}

TEST_F(DynamoTokens, TableFailuresLogFixedMessagesWithoutSecrets) {
  env_.set("MCP_TOKENS_TABLE", "larch-missing-table");
  const auto token = secret_token("ddb-missing-table");
  // A failed query counts as no token and no allowance, so a database error does not let a caller
  // in.
  EXPECT_EQ(run(store_.resolve_secret(token)), std::nullopt);
  EXPECT_FALSE(run(store_.consume_trial_call(token)));
  const std::string text = log();
  EXPECT_NE(text.find("mcp token query failed error=ResourceNotFoundException"), std::string::npos)
      << text;

  // An expired trial item whose derived key does not fit the table: the delete fails.
  env_.set("MCP_TOKENS_TABLE", test_support::kTokens);
  const auto odd = secret_token("ddb-undeletable");
  // The "mcptok#" pk makes the store derive a pk and sk key, but this table is keyed by
  // canonical_id and sk, so the database rejects the delete. The token is still refused; the
  // failure shows up in the log alone.
  put_separate(odd, "trial:odd",
               {{"status", kActive},
                {"pk", AttributeValue::s("mcptok#odd")},
                {"expires_at", AttributeValue::s("1")}});
  EXPECT_EQ(run(store_.resolve_secret(odd)), std::nullopt);
  EXPECT_NE(log().find("mcp token delete failed error="), std::string::npos) << log();
}

// The fixture leaves the table settings cleared, so the store consults its empty in-memory records
// even though the database is running.
TEST_F(DynamoTokens, NoTablesMeansNoTokens) {
  const auto token = secret_token("ddb-unconfigured");
  EXPECT_EQ(run(store_.resolve_secret(token)), std::nullopt);
  EXPECT_FALSE(run(store_.consume_trial_call(token)));
}

}  // namespace
}  // namespace host::token_store
