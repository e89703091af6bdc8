#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "host/accounts/tenant_table.hpp"

namespace host::quota {

// A subscription tier. Converts to its enumerator, so tiers compare and switch as plain values.
class Tier {
 public:
  enum Value : std::uint8_t { Free, Supporter, Patron };
  constexpr Tier(Value v = Free) : value_(v) {}
  constexpr operator Value() const { return value_; }

  static Tier from_str_lossy(std::string_view text);
  std::string_view as_str() const;
  unsigned neighbor_blocks_per_side() const;
  unsigned max_blocks_in_row() const;
  bool meters_lifetime_uses() const;

 private:
  Value value_;
};

bool tenant_skips_quota();
bool tenant_skips_quota_for(const std::optional<std::string>& tenant,
                            const std::optional<std::string>& subscriptions_table);
std::optional<std::string> subscriptions_table();
// The current UTC month as year * 100 + month.
std::uint32_t period_yyyymm();
std::uint32_t period_yyyymm_at(std::uint64_t unix_secs);

// An in-memory row, used when no subscriptions table is configured.
struct MemoryRow {
  Tier tier = Tier::Free;
  std::uint32_t uses = 0;
};
using MemoryRows = std::map<std::string, MemoryRow>;

}  // namespace host::quota

namespace host {

// Subscription tiers and usage: the configured DynamoDB table, or else in-memory rows. One per
// process, shared by every MCP session.
class QuotaStore {
 public:
  using Tier = quota::Tier;
  using MemoryRow = quota::MemoryRow;
  using MemoryRows = quota::MemoryRows;

  QuotaStore() = default;
  QuotaStore(const QuotaStore&) = delete;
  QuotaStore& operator=(const QuotaStore&) = delete;

  boost::asio::awaitable<std::expected<Tier, std::string>> resolve_tier_async(
      std::string canonical_id);
  boost::asio::awaitable<std::expected<void, std::string>> record_use_async(
      std::string canonical_id);

  common::Guarded<MemoryRows>& memory() { return memory_; }
  Tier memory_tier(const std::string& canonical_id);
  void record_use(const std::string& canonical_id);

  boost::asio::awaitable<std::expected<Tier, std::string>> tier_dynamo(std::string canonical_id,
                                                                       std::string table);
  boost::asio::awaitable<std::expected<void, std::string>> record_use_dynamo(
      std::string canonical_id, std::string table);

 private:
  common::Guarded<MemoryRows> memory_{"quota store poisoned"};
  DynamoClientCell dynamo_;
};

}  // namespace host
