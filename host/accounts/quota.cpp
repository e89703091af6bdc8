/*
 * Resolves the subscription tier of an id and records its uses. Both async entry points choose in
 * the same order: a tenant that skips quota touches no store, a configured table leads to
 * DynamoDB, and otherwise the in-memory rows serve. Recording in DynamoDB reads the tier first,
 * because the tier decides between a counting debit and a seed that only fills in absent fields.
 * Table errors are logged here in detail, while the caller gets one fixed text.
 */
#include "host/accounts/quota.hpp"

#include <limits>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "host/log_targets.hpp"
#include "host/process/env_names.hpp"

namespace host::quota {
namespace {

namespace asio = boost::asio;

constexpr char kUnavailable[] = "quota backend unavailable";

const std::string& log_target() {
  static const std::string target = std::string(kLogTarget) + "::quota";
  return target;
}

}  // namespace

// Text that matches no paid tier, the empty string included, becomes Free, so an unknown stored
// value grants nothing extra. The numeric forms are only read; as_str gives back the words.
Tier Tier::from_str_lossy(std::string_view text) {
  const std::string lower = common::unicode_lower(text);
  if (lower == "supporter" || lower == "7") return Supporter;
  if (lower == "patron" || lower == "49") return Patron;
  return Free;
}

std::string_view Tier::as_str() const {
  switch (value_) {
    case Supporter:
      return "supporter";
    case Patron:
      return "patron";
    case Free:
      break;
  }
  return "free";
}

unsigned Tier::neighbor_blocks_per_side() const { return value_ == Free ? 1 : 2; }
// The block itself plus its neighbours on both sides: 2 * 1 + 1 = 3 for Free, 2 * 2 + 1 = 5 for
// the other tiers.
unsigned Tier::max_blocks_in_row() const { return 2 * neighbor_blocks_per_side() + 1; }
bool Tier::meters_lifetime_uses() const { return value_ != Patron; }

std::optional<std::string> subscriptions_table() { return env_names::subscriptions_table_name(); }

bool tenant_skips_quota_for(const std::optional<std::string>& tenant,
                            const std::optional<std::string>& subscriptions_table) {
  // Both conditions must hold: one of these two tenants, and a table name that is absent or blank.
  // With a real table name even these tenants are metered.
  if (!tenant || (*tenant != "kestrel" && *tenant != "kestrel-e2e")) return false;
  return !subscriptions_table || common::trim(*subscriptions_table).empty();
}

bool tenant_skips_quota() {
  return tenant_skips_quota_for(common::tenant_id_env(), subscriptions_table());
}

std::uint32_t period_yyyymm_at(std::uint64_t unix_secs) {
  // The division drops the time of day: 1700000000 / 86400 is day 19675, which is 14 November
  // 2023, so the result is 202311.
  const common::CivilDate d = common::civil_from_days(static_cast<std::int64_t>(unix_secs / 86400));
  return static_cast<std::uint32_t>(d.year * 100 + d.month);
}

std::uint32_t period_yyyymm() {
  return period_yyyymm_at(static_cast<std::uint64_t>(common::unix_now()));
}

}  // namespace host::quota

namespace host {

namespace asio = boost::asio;
using quota::kUnavailable;
using quota::log_target;
using quota::period_yyyymm;
using quota::subscriptions_table;
using quota::tenant_skips_quota;
using quota::Tier;

Tier QuotaStore::memory_tier(const std::string& canonical_id) {
  return memory_.with([&](MemoryRows& rows) {
    // Looks up with find, since operator[] would add a row for each id that is merely asked about.
    const auto it = rows.find(canonical_id);
    return it == rows.end() ? Tier(Tier::Free) : it->second.tier;
  });
}

void QuotaStore::record_use(const std::string& canonical_id) {
  memory_.with([&](MemoryRows& rows) {
    MemoryRow& row = rows[canonical_id];
    // A row made by the lookup above starts as Free with 0 uses. The count stays at its maximum
    // instead of wrapping to 0.
    if (row.tier.meters_lifetime_uses() && row.uses < std::numeric_limits<std::uint32_t>::max())
      ++row.uses;
  });
}

asio::awaitable<std::expected<Tier, std::string>> QuotaStore::tier_dynamo(std::string canonical_id,
                                                                          std::string table) {
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto request = requests::tier_read(table, canonical_id);
  auto result = co_await client->async_get_item(std::move(request));
  if (!result) {
    common::log::warn_error(log_target(), "subscriptions tier read failed",
                            result.error().display());
    co_return std::unexpected(std::string(kUnavailable));
  }
  // A missing item, a missing attribute and one that is not a string all mean Free; only a failed
  // request is an error.
  if (!*result) co_return Tier(Tier::Free);
  const auto it = (*result)->find("tier");
  if (it == (*result)->end() || it->second.type != "S") co_return Tier(Tier::Free);
  co_return Tier::from_str_lossy(it->second.value);
}

asio::awaitable<std::expected<void, std::string>> QuotaStore::record_use_dynamo(
    std::string canonical_id, std::string table) {
  // tier_dynamo consumes its arguments, and the update below still needs both values, so it gets
  // copies.
  std::string id_for_tier = canonical_id;
  std::string table_for_tier = table;
  const auto tier = co_await tier_dynamo(std::move(id_for_tier), std::move(table_for_tier));
  // Without a tier there is no telling which write is due, so nothing is written. The failure is
  // already logged.
  if (!tier) co_return std::unexpected(tier.error());
  const std::uint32_t period = period_yyyymm();
  const bool metered = tier->meters_lifetime_uses();
  // The seed is the same whenever it is applied; a debit carries its call's mark, and its
  // condition fails only on a retry of an attempt that was applied.
  const std::string write_id = new_write_id();
  auto request = metered
                     ? requests::usage_debit(table, canonical_id, tier->as_str(), period, write_id)
                     : requests::usage_seed(table, canonical_id, tier->as_str(), period);
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto result = co_await client->async_update_item(std::move(request));
  // The use is already counted in this case, so the caller sees success. The seed carries no
  // condition and is left out of the test.
  if (!result && metered && result.error().is_service("ConditionalCheckFailedException"))
    co_return std::expected<void, std::string>{};
  if (!result) {
    common::log::warn_error(
        log_target(), metered ? "subscriptions debit failed" : "subscriptions patron seed failed",
        result.error().display());
    co_return std::unexpected(std::string(kUnavailable));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Tier, std::string>> QuotaStore::resolve_tier_async(
    std::string canonical_id) {
  // Patron has the widest limits and is not metered, which matches record_use_async doing nothing
  // for the same tenants.
  if (tenant_skips_quota()) co_return Tier(Tier::Patron);
  if (auto table = subscriptions_table()) {
    auto tier = co_await tier_dynamo(std::move(canonical_id), std::move(*table));
    co_return tier;
  }
  co_return memory_tier(canonical_id);
}

asio::awaitable<std::expected<void, std::string>> QuotaStore::record_use_async(
    std::string canonical_id) {
  if (tenant_skips_quota()) co_return std::expected<void, std::string>{};
  if (auto table = subscriptions_table()) {
    auto done = co_await record_use_dynamo(std::move(canonical_id), std::move(*table));
    co_return done;
  }
  record_use(canonical_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace host
