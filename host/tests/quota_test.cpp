/*
 * Checks tier parsing, tenant exemption and month arithmetic as plain function calls, then drives
 * QuotaStore through its two backends. The store picks its backend from environment variables, so
 * each fixture test sets these first, resolves a tier, records uses and then inspects the rows
 * directly. With no subscriptions table configured the rows live in process memory; with one
 * configured they are read back through a raw DynamoDB client, so the store is not used to verify
 * its own writes.
 */
#include "host/accounts/quota.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "host/tests/store_support.hpp"

namespace host::quota {
namespace {

using aws::dynamodb::AttributeMap;
using aws::dynamodb::AttributeValue;
using test_support::run;

// Returns midnight UTC in Unix seconds, for dates from 1970 on; an earlier day count would be
// negative and wrap in the unsigned cast. For 1970-01-01, yy is 1969, era 4, yoe 369, doy 306 and
// doe 135080, so 584388 + 135080 - 719468 gives day 0.
std::uint64_t ymd(int y, int m, int d) {
  // Days from the civil date, for building test instants.
  const int yy = y - (m <= 2 ? 1 : 0);
  const int era = yy / 400;
  const int yoe = yy - era * 400;
  // Years are counted from March, so a leap day falls at the very end and needs no special case.
  // January becomes month 10 of the previous year, which is why yy drops by one for months 1 and
  // 2.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The cast comes before the multiplication, so the seconds are computed in 64 bits; as int they
  // would overflow for dates from 2038 on.
  return static_cast<std::uint64_t>(era * 146097 + doe - 719468) * 86400;
}

TEST(Tiers, NamesAliasesAndLimits) {
  const struct {
    const char* text;
    Tier tier;
  } cases[] = {{"PATRON", Tier::Patron},       {"Patron", Tier::Patron}, {"49", Tier::Patron},
               {"Supporter", Tier::Supporter}, {"7", Tier::Supporter},   {" patron", Tier::Free},
               {"gold", Tier::Free},           {"", Tier::Free},         {"free", Tier::Free}};
  // Letter case is ignored and the numeric aliases count, but text is not trimmed: " patron" falls
  // to Free like any unknown name.
  for (const auto& c : cases) EXPECT_EQ(Tier::from_str_lossy(c.text), c.tier) << c.text;
  EXPECT_EQ(Tier(Tier::Free).as_str(), "free");
  EXPECT_EQ(Tier(Tier::Supporter).as_str(), "supporter");
  EXPECT_EQ(Tier(Tier::Patron).as_str(), "patron");
  EXPECT_EQ(Tier(Tier::Free).max_blocks_in_row(), 3u);
  EXPECT_EQ(Tier(Tier::Supporter).max_blocks_in_row(), 5u);
  EXPECT_EQ(Tier(Tier::Patron).neighbor_blocks_per_side(), 2u);
  EXPECT_TRUE(Tier(Tier::Supporter).meters_lifetime_uses());
  EXPECT_FALSE(Tier(Tier::Patron).meters_lifetime_uses());
}

TEST(Tiers, ExemptionAndPeriods) {
  EXPECT_TRUE(tenant_skips_quota_for("kestrel", std::nullopt));
  // A blank table name counts as no table, so the exemption still holds; the tenant name itself
  // must match exactly, in case and in spacing.
  EXPECT_TRUE(tenant_skips_quota_for("kestrel-e2e", "  "));
  EXPECT_FALSE(tenant_skips_quota_for("kestrel", "subs"));
  EXPECT_FALSE(tenant_skips_quota_for("Kestrel", std::nullopt));
  EXPECT_FALSE(tenant_skips_quota_for("kestrel ", std::nullopt));
  EXPECT_FALSE(tenant_skips_quota_for(std::nullopt, std::nullopt));
  // The last second of December belongs to 202612 and the next one to 202701, so the year must
  // roll over together with the month.
  EXPECT_EQ(period_yyyymm_at(ymd(2026, 12, 31) + 86399), 202612u);
  EXPECT_EQ(period_yyyymm_at(ymd(2026, 12, 31) + 86400), 202701u);
  EXPECT_EQ(period_yyyymm_at(0), 197001u);
  EXPECT_EQ(period_yyyymm_at(951782400), 200002u);  // 29 February 2000
  const auto now = period_yyyymm();
  EXPECT_GE(now, 202001u);
  EXPECT_LE(now % 100, 12u);
}

class MemoryQuota : public test_support::StoreTest {
 protected:
  QuotaStore store_;
};

TEST_F(MemoryQuota, EveryCallerIsFreeAndCounted) {
  env_.set("TENANT_ID", "case-law");
  EXPECT_EQ(*run(store_.resolve_tier_async("mem-q-1")), Tier::Free);
  ASSERT_TRUE(run(store_.record_use_async("mem-q-1")));
  ASSERT_TRUE(run(store_.record_use_async("mem-q-1")));
  EXPECT_EQ(store_.memory().with([](auto& rows) { return rows.at("mem-q-1").uses; }), 2u);

  // Exempt tenants are Patron and record nothing.
  env_.set("TENANT_ID", "kestrel");
  EXPECT_EQ(*run(store_.resolve_tier_async("mem-q-2")), Tier::Patron);
  ASSERT_TRUE(run(store_.record_use_async("mem-q-2")));
  // Looks the key up with contains, because indexing the map would create the very row this
  // expects to be absent.
  EXPECT_FALSE(store_.memory().with([](auto& rows) { return rows.contains("mem-q-2"); }));

  // Counts saturate; a Patron row (set by an embedder) is never counted.
  store_.memory().with([](auto& rows) {
    // The largest 32-bit count: one more use would wrap to 0 and hand back a full allowance.
    rows["mem-q-max"] = {Tier::Free, 4294967295u};
    rows["mem-q-patron"] = {Tier::Patron, 0};
  });
  store_.record_use("mem-q-max");
  store_.record_use("mem-q-patron");
  EXPECT_EQ(store_.memory().with([](auto& rows) { return rows.at("mem-q-max").uses; }),
            4294967295u);
  EXPECT_EQ(store_.memory().with([](auto& rows) { return rows.at("mem-q-patron").uses; }), 0u);
  EXPECT_EQ(store_.memory_tier("mem-q-patron"), Tier::Patron);
}

TEST_F(MemoryQuota, ConcurrentUsesAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 100; ++i) store_.record_use("mem-q-threads");
    });
  // Joining makes every increment finish before the count is read. Eight threads of 100 uses must
  // give exactly 800; a lost update would leave fewer.
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.memory().with([](auto& rows) { return rows.at("mem-q-threads").uses; }), 800u);
}

class DynamoQuota : public test_support::StoreTest {
 protected:
  QuotaStore store_;

  // GoogleTest calls only this override, so the base fixture's SetUp has to be called by hand.
  void SetUp() override {
    test_support::dynalite();
    StoreTest::SetUp();
    env_.set("MCP_SUBSCRIPTIONS_TABLE", test_support::kSubscriptions);
    env_.set("TENANT_ID", "kestrel");  // a configured table meters even this tenant
  }
  void put_row(AttributeMap row) {
    ASSERT_TRUE(
        test_support::raw_dynamo().put_item({test_support::kSubscriptions, row, {}, {}, {}}));
  }
  // The outer result tells whether the call worked, the inner one whether the row exists. A
  // failure yields an empty map, since ASSERT macros cannot be used in a function that returns a
  // value.
  AttributeMap row(const std::string& id) {
    const auto r = test_support::raw_dynamo().get_item(
        {test_support::kSubscriptions, {{"facebook_id", AttributeValue::s(id)}}, {}, {}, true});
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : AttributeMap{};
  }
};

TEST_F(DynamoQuota, FirstUseCreatesTheRowAndLaterUsesCount) {
  EXPECT_EQ(*run(store_.resolve_tier_async("q-new")), Tier::Free);
  ASSERT_TRUE(run(store_.record_use_async("q-new")));
  const std::string period = std::to_string(period_yyyymm());
  AttributeMap first = row("q-new");
  // Beside the counters, the debit's mark: its write id under the attribute that id picks.
  const auto mark = std::find_if(first.begin(), first.end(),
                                 [](const auto& a) { return a.first.starts_with("write_mark_"); });
  ASSERT_NE(mark, first.end());
  EXPECT_EQ(mark->second.value.size(), 32u);
  EXPECT_EQ(mark->first, write_mark_attribute(mark->second.value));
  // With the mark gone, whole-map equality can cover the rest, so an unexpected extra attribute
  // fails the test too.
  first.erase(mark);
  EXPECT_EQ(first, (AttributeMap{{"facebook_id", AttributeValue::s("q-new")},
                                 {"tier", AttributeValue::s("free")},
                                 {"period_start", AttributeValue::n(period)},
                                 {"lifetime_uses", AttributeValue::n("1")}}));
  ASSERT_TRUE(run(store_.record_use_async("q-new")));
  EXPECT_EQ(row("q-new").at("lifetime_uses"), AttributeValue::n("2"));

  // This row has only the older counter, so the first debit starts from it: 41 + 1 is stored as
  // lifetime_uses 42.
  put_row({{"facebook_id", AttributeValue::s("q-legacy")},
           {"tier", AttributeValue::s("7")},
           {"searches_used", AttributeValue::n("41")},
           {"period_start", AttributeValue::n("202001")}});
  EXPECT_EQ(*run(store_.resolve_tier_async("q-legacy")), Tier::Supporter);
  ASSERT_TRUE(run(store_.record_use_async("q-legacy")));
  const auto legacy = row("q-legacy");
  EXPECT_EQ(legacy.at("lifetime_uses"), AttributeValue::n("42"));
  EXPECT_EQ(legacy.at("tier"), AttributeValue::s("7"));  // a stored tier is never changed
  EXPECT_EQ(legacy.at("period_start"), AttributeValue::n("202001"));
}

TEST_F(DynamoQuota, PatronSeedsOnlyTheMissingPeriod) {
  put_row({{"facebook_id", AttributeValue::s("q-patron")}, {"tier", AttributeValue::s("49")}});
  EXPECT_EQ(*run(store_.resolve_tier_async("q-patron")), Tier::Patron);
  ASSERT_TRUE(run(store_.record_use_async("q-patron")));
  ASSERT_TRUE(run(store_.record_use_async("q-patron")));
  // Equality over the whole row shows that two Patron uses add neither a counter nor a write mark.
  EXPECT_EQ(row("q-patron"),
            (AttributeMap{{"facebook_id", AttributeValue::s("q-patron")},
                          {"tier", AttributeValue::s("49")},
                          {"period_start", AttributeValue::n(std::to_string(period_yyyymm()))}}));
}

TEST_F(DynamoQuota, OddTypesAndFailures) {
  // The type matters as well as the value: "49" stored as a string is Patron, but as a number it
  // reads as Free.
  put_row({{"facebook_id", AttributeValue::s("q-number-tier")}, {"tier", AttributeValue::n("49")}});
  EXPECT_EQ(*run(store_.resolve_tier_async("q-number-tier")), Tier::Free);

  // DynamoDB refuses to add to a string attribute. The caller gets a generic error, and the cause
  // appears only in the log.
  put_row({{"facebook_id", AttributeValue::s("q-text-uses")},
           {"lifetime_uses", AttributeValue::s("many")}});
  const auto debit = run(store_.record_use_async("q-text-uses"));
  ASSERT_FALSE(debit);
  EXPECT_EQ(debit.error(), "quota backend unavailable");
  EXPECT_NE(log().find("subscriptions debit failed error=ValidationException"), std::string::npos)
      << log();

  // A missing table must surface as an error from both calls, not as a Free tier or a silent
  // switch to memory.
  env_.set("MCP_SUBSCRIPTIONS_TABLE", "larch-no-such-subscriptions");
  const auto tier = run(store_.resolve_tier_async("q-any"));
  ASSERT_FALSE(tier);
  EXPECT_EQ(tier.error(), "quota backend unavailable");
  const auto use = run(store_.record_use_async("q-any"));
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error(), "quota backend unavailable");
  EXPECT_NE(log().find("subscriptions tier read failed error=ResourceNotFoundException"),
            std::string::npos);
}

}  // namespace
}  // namespace host::quota
