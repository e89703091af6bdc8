/*
 * Chooses tables and keys, builds DynamoDB requests, converts items to and from the client's
 * attribute form, and creates the shared client. The two route functions try the kestrel table
 * first, which also needs a zone, then the table of their own, and otherwise report Unconfigured.
 * The functions in requests only fill in input structures and send nothing. Counting updates take
 * an id from new_write_id and use it both as a stored mark and in their condition, so a repeat of
 * an applied write is refused.
 */
#include "host/accounts/tenant_table.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "host/process/env_names.hpp"
#include "sdk/signing.hpp"

namespace host {
namespace {

using aws::dynamodb::AttributeMap;
using aws::dynamodb::AttributeValue;

AttributeMap key_map(const KeyPairs& pairs) {
  AttributeMap out;
  for (const auto& [name, value] : pairs) out[name] = AttributeValue::s(value);
  return out;
}

// The pointer refers into the item and is valid only while that entry lives. Null stands for both
// an absent attribute and one that is not a string.
const std::string* s_value(const Item& item, const char* name) {
  const auto it = item.find(name);
  if (it == item.end() || !it->second.is_s()) return nullptr;
  return &it->second.text;
}

// if_not_exists keeps values already stored, so applying this twice changes nothing. A request
// using it must bind #t, :tier and :period.
constexpr char kUsageSeed[] =
    "SET #t = if_not_exists(#t, :tier), period_start = if_not_exists(period_start, :period)";

}  // namespace

Attr attr_s(std::string text) { return Attr{Attr::Kind::S, std::move(text)}; }
Attr attr_n(std::string text) { return Attr{Attr::Kind::N, std::move(text)}; }

TokenRoute token_route(std::string_view token_key) {
  if (const auto table = env_names::kestrel_table_name()) {
    const auto zone = env_names::zone();
    // A missing zone ends the search here; it does not fall through to the separate tokens table.
    // With zone "z1" and key "ab" the partition value below is "tokhash#z1#ab".
    if (!zone) return {RouteOutcome::ZoneRefused, {}};
    return {RouteOutcome::Routed,
            {*table,
             "gsi1",
             {{"gsi1pk", "tokhash#" + *zone + "#" + std::string(token_key)}, {"gsi1sk", "tok"}}}};
  }
  if (const auto table = env_names::tokens_table_name()) {
    return {RouteOutcome::Routed, {*table, "token_hash-index", {{"sk", std::string(token_key)}}}};
  }
  return {RouteOutcome::Unconfigured, {}};
}

ReconRoute recon_route(std::string_view canonical_id, std::string_view qid) {
  if (const auto table = env_names::kestrel_table_name()) {
    const auto zone = env_names::zone();
    if (!zone) return {RouteOutcome::ZoneRefused, {}};
    // The zone is part of the partition key, so equal ids in different zones stay apart. The key
    // attribute names travel with the route, which lets graph_load and graph_save serve both table
    // layouts.
    return {
        RouteOutcome::Routed,
        {*table, "recon#" + *zone + "#" + std::string(canonical_id), std::string(qid), "pk", "sk"}};
  }
  if (const auto table = env_names::reconstruction_table_name()) {
    return {RouteOutcome::Routed,
            {*table, std::string(canonical_id), std::string(qid), "canonical_id", "qid"}};
  }
  return {RouteOutcome::Unconfigured, {}};
}

std::optional<std::string> canonical_of(const Item& item) {
  if (const auto* id = s_value(item, "canonical_id"); id && !id->empty()) return *id;
  // In the shared layout pk holds a prefixed key rather than a bare id, so values with these
  // prefixes are not taken as canonical ids.
  if (const auto* pk = s_value(item, "pk");
      pk && !pk->empty() && !pk->starts_with("mcptok#") && !pk->starts_with("recon#"))
    return *pk;
  return std::nullopt;
}

std::optional<KeyPairs> token_item_keys(const Item& item) {
  const auto* pk = s_value(item, "pk");
  const auto* sk = s_value(item, "sk");
  // Tested first, because an item of this layout may also carry a canonical_id, and the branch
  // below would then build a key with the wrong attribute names.
  if (pk && sk && pk->starts_with("mcptok#")) return KeyPairs{{"pk", *pk}, {"sk", *sk}};
  if (const auto canonical = canonical_of(item); canonical && sk && !sk->empty())
    return KeyPairs{{"canonical_id", *canonical}, {"sk", *sk}};
  return std::nullopt;
}

Item item_from_aws(AttributeMap attributes) {
  Item out;
  while (!attributes.empty()) {
    // Extracting the node allows its key to be moved, which is not possible while it sits in the
    // map. Attributes other than strings and numbers are dropped.
    auto node = attributes.extract(attributes.begin());
    AttributeValue& value = node.mapped();
    if (value.type == "S") {
      out.emplace_hint(out.end(), std::move(node.key()), attr_s(std::move(value.value)));
    } else if (value.type == "N") {
      out.emplace_hint(out.end(), std::move(node.key()), attr_n(std::move(value.value)));
    }
  }
  return out;
}

AttributeMap item_to_aws(const Item& item) {
  AttributeMap out;
  for (const auto& [name, attr] : item)
    out[name] = attr.is_s() ? AttributeValue::s(attr.text) : AttributeValue::n(attr.text);
  return out;
}

std::string new_write_id() {
  std::array<std::uint8_t, 16> bytes{};
  // Without the OS random source an id from the clock and a counter still differs per call.
  if (!sdk::random_fill(bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t n = counter.fetch_add(1);
    // The clock fills the first 8 bytes and the counter the last 8, so two calls within one clock
    // tick still differ.
    std::memcpy(bytes.data(), &now, sizeof now);
    std::memcpy(bytes.data() + sizeof now, &n, sizeof n);
  }
  return common::hex_lower(std::span<const std::uint8_t>(bytes));
}

// The first hexadecimal digit selects one of 16 attributes, so marks cannot pile up on an item: an
// id starting with "a3" uses "write_mark_a". A mark stays until another id with the same first
// digit replaces it.
std::string write_mark_attribute(std::string_view write_id) {
  return "write_mark_" + std::string(write_id.substr(0, 1));
}

namespace requests {

aws::dynamodb::QueryInput token_lookup(const TokenQuery& query) {
  aws::dynamodb::QueryInput in;
  in.table = query.table;
  in.index = query.index;
  in.limit = 1;
  // Two key pairs give "#a0 = :v0 AND #a1 = :v1", with names and values bound separately, so no
  // text from a key enters the expression.
  for (std::size_t i = 0; i < query.keys.size(); ++i) {
    const std::string n = "#a" + std::to_string(i);
    const std::string v = ":v" + std::to_string(i);
    if (i > 0) in.key_condition += " AND ";
    in.key_condition += n + " = " + v;
    in.names.emplace_back(n, query.keys[i].first);
    in.values.emplace_back(v, AttributeValue::s(query.keys[i].second));
  }
  return in;
}

aws::dynamodb::UpdateItemInput allowance_decrement(const std::string& table, const KeyPairs& key,
                                                   const std::string& write_id) {
  aws::dynamodb::UpdateItemInput in;
  in.table = table;
  in.key = key_map(key);
  in.update_expression = "SET calls_remaining = calls_remaining - :one, #w = :w";
  // DynamoDB checks and subtracts in one atomic step, so concurrent calls cannot take the count
  // below zero. A failed condition has two possible causes: nothing is left, or this write id was
  // already applied.
  in.condition = "calls_remaining > :zero AND (attribute_not_exists(#w) OR #w <> :w)";
  in.names = {{"#w", write_mark_attribute(write_id)}};
  in.values = {{":one", AttributeValue::n("1")},
               {":zero", AttributeValue::n("0")},
               {":w", AttributeValue::s(write_id)}};
  in.return_values = "UPDATED_NEW";
  return in;
}

aws::dynamodb::GetItemInput token_read(const std::string& table, const KeyPairs& key) {
  aws::dynamodb::GetItemInput in;
  in.table = table;
  in.key = key_map(key);
  // A strongly consistent read reflects the writes completed before it; the default kind may
  // return an older state.
  in.consistent_read = true;
  return in;
}

aws::dynamodb::DeleteItemInput token_delete(const std::string& table, const KeyPairs& key) {
  return {table, key_map(key)};
}

aws::dynamodb::GetItemInput tier_read(const std::string& table, const std::string& canonical_id) {
  aws::dynamodb::GetItemInput in;
  in.table = table;
  // The writes in usage_seed and usage_debit use the same key attribute, so the tier is read from
  // the item they update.
  in.key = {{"facebook_id", AttributeValue::s(canonical_id)}};
  in.projection = "#t";
  in.names = {{"#t", "tier"}};
  return in;
}

aws::dynamodb::UpdateItemInput usage_seed(const std::string& table, const std::string& canonical_id,
                                          std::string_view tier_name, std::uint32_t period) {
  aws::dynamodb::UpdateItemInput in;
  in.table = table;
  in.key = {{"facebook_id", AttributeValue::s(canonical_id)}};
  in.update_expression = kUsageSeed;
  in.names = {{"#t", "tier"}};
  in.values = {{":tier", AttributeValue::s(std::string(tier_name))},
               {":period", AttributeValue::n(std::to_string(period))}};
  return in;
}

aws::dynamodb::UpdateItemInput usage_debit(const std::string& table,
                                           const std::string& canonical_id,
                                           std::string_view tier_name, std::uint32_t period,
                                           const std::string& write_id) {
  auto in = usage_seed(table, canonical_id, tier_name, period);
  // The count continues from lifetime_uses, else from searches_used, else from 0. An item with
  // only searches_used = 4 gets lifetime_uses = 5, and the next debit makes it 6.
  in.update_expression = std::string(kUsageSeed) +
                         ", lifetime_uses = if_not_exists(lifetime_uses, "
                         "if_not_exists(searches_used, :zero)) + :one, #w = :w";
  in.condition = "attribute_not_exists(#w) OR #w <> :w";
  in.names.emplace_back("#w", write_mark_attribute(write_id));
  in.values.emplace_back(":zero", AttributeValue::n("0"));
  in.values.emplace_back(":one", AttributeValue::n("1"));
  in.values.emplace_back(":w", AttributeValue::s(write_id));
  return in;
}

aws::dynamodb::GetItemInput graph_load(const ReconKey& key) {
  aws::dynamodb::GetItemInput in;
  in.table = key.table;
  in.key = {{key.pk_attr, AttributeValue::s(key.pk)}, {key.sk_attr, AttributeValue::s(key.sk)}};
  return in;
}

aws::dynamodb::PutItemInput graph_save(const ReconKey& key, const Item& item,
                                       std::uint64_t expected_version) {
  aws::dynamodb::PutItemInput in;
  in.table = key.table;
  in.item = item_to_aws(item);
  // A nonzero version saves only over that same stored version, so a change made in between is not
  // overwritten. The item must already carry its new version, as nothing here raises it.
  if (expected_version != 0) {
    in.condition = "#v = :old";
    in.names = {{"#v", "version"}};
    in.values = {{":old", AttributeValue::n(std::to_string(expected_version))}};
  } else {
    // Every stored item has its key attributes, so a missing partition key means that no item
    // exists under this key.
    in.condition = "attribute_not_exists(" + key.pk_attr + ")";
  }
  return in;
}

}  // namespace requests

boost::asio::awaitable<DynamoHandle> DynamoClientCell::get() {
  // The acquire load pairs with the release store below: whoever sees true also sees the finished
  // client_, and can copy it without a lock.
  if (built_.load(std::memory_order_acquire)) co_return client_;
  auto build = [this] {
    // Callers that arrive together wait here on blocking threads, not on the event loop. If
    // from_env throws, the flag stays unset and a later call tries again.
    std::call_once(once_, [this] {
      client_ = aws::dynamodb::Client::from_env();
      built_.store(true, std::memory_order_release);
    });
    return client_;
  };
  DynamoHandle handle = co_await common::spawn_blocking(std::move(build));
  co_return handle;
}

}  // namespace host
