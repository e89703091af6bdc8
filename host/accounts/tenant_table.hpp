#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aws/dynamodb.hpp"

namespace host {

// One attribute value of a stored item: text (S) or the decimal text of a number (N).
struct Attr {
  enum class Kind { S, N };
  Kind kind = Kind::S;
  std::string text;

  // The held text, whatever the variant: readers that take a number as S or N use this.
  const std::string& as_str() const { return text; }
  bool is_s() const { return kind == Kind::S; }
  bool is_n() const { return kind == Kind::N; }
  bool operator==(const Attr&) const = default;
};

Attr attr_s(std::string text);
Attr attr_n(std::string text);

// An item as the stores see it, ordered by attribute name.
using Item = std::map<std::string, Attr>;
using KeyPairs = std::vector<std::pair<std::string, std::string>>;

struct TokenQuery {
  std::string table;
  std::string index;
  KeyPairs keys;  // partition key first
  bool operator==(const TokenQuery&) const = default;
};

struct ReconKey {
  std::string table;
  std::string pk;
  std::string sk;
  std::string pk_attr;
  std::string sk_attr;
  bool operator==(const ReconKey&) const = default;
};

enum class RouteOutcome { Unconfigured, ZoneRefused, Routed };

struct TokenRoute {
  RouteOutcome outcome = RouteOutcome::Unconfigured;
  TokenQuery query;  // set when Routed
};

struct ReconRoute {
  RouteOutcome outcome = RouteOutcome::Unconfigured;
  ReconKey key;  // set when Routed
};

// Both routings read the environment afresh on every call.
TokenRoute token_route(std::string_view token_key);
ReconRoute recon_route(std::string_view canonical_id, std::string_view qid);

std::optional<std::string> canonical_of(const Item& item);
std::optional<KeyPairs> token_item_keys(const Item& item);

// String and number attributes kept; every other DynamoDB type dropped. The texts are taken
// over from `attributes`: pass an answer's item by moving it.
Item item_from_aws(aws::dynamodb::AttributeMap attributes);
aws::dynamodb::AttributeMap item_to_aws(const Item& item);

// A write id marks one call's update of a counted item (a trial token's allowance, a caller's
// usage row, a work graph), so that when the store applied the update but its answer was lost
// (a 500, a cut connection) the standard retry of the same request finds the mark and does not
// count the call twice. 32 hex digits from the OS random source.
std::string new_write_id();
// The attribute that holds the marks of counters: one of 16, picked by the id's first digit, so
// that another call of the same caller between a lost answer and its retry rarely erases the
// mark the retry looks for.
std::string write_mark_attribute(std::string_view write_id);

// The DynamoDB requests the stores send, each built in one place with its exact expressions.
namespace requests {

aws::dynamodb::QueryInput token_lookup(const TokenQuery& query);
// Spends one call of a trial allowance unless `write_id` already did.
aws::dynamodb::UpdateItemInput allowance_decrement(const std::string& table, const KeyPairs& key,
                                                   const std::string& write_id);
// A consistent read of one token item, to learn whether a refused decrement had been applied.
aws::dynamodb::GetItemInput token_read(const std::string& table, const KeyPairs& key);
aws::dynamodb::DeleteItemInput token_delete(const std::string& table, const KeyPairs& key);
aws::dynamodb::GetItemInput tier_read(const std::string& table, const std::string& canonical_id);
aws::dynamodb::UpdateItemInput usage_seed(const std::string& table, const std::string& canonical_id,
                                          std::string_view tier_name, std::uint32_t period);
// Counts one use unless `write_id` already did.
aws::dynamodb::UpdateItemInput usage_debit(const std::string& table,
                                           const std::string& canonical_id,
                                           std::string_view tier_name, std::uint32_t period,
                                           const std::string& write_id);
aws::dynamodb::GetItemInput graph_load(const ReconKey& key);
aws::dynamodb::PutItemInput graph_save(const ReconKey& key, const Item& item,
                                       std::uint64_t expected_version);

}  // namespace requests

using DynamoHandle = std::shared_ptr<const aws::dynamodb::Client>;

// One store's DynamoDB client: built on first use from the standard AWS configuration of the
// process environment, then kept for the life of the store. Concurrent first uses wait for
// the one build, which runs on the blocking pool because it reads the shared files; once it is
// built, the client is answered at once, without a trip to the pool.
class DynamoClientCell {
 public:
  boost::asio::awaitable<DynamoHandle> get();
  // The client once a `get` has built it, without awaiting anything; none before.
  DynamoHandle built() const {
    return built_.load(std::memory_order_acquire) ? client_ : DynamoHandle{};
  }

 private:
  std::once_flag once_;
  DynamoHandle client_;
  std::atomic<bool> built_{false};  // client_ is set and no longer changes
};

}  // namespace host
