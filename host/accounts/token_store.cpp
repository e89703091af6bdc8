/*
 * Resolves Bearer tokens to canonical ids and spends trial calls, against either a DynamoDB table
 * or an in-memory map. Both entry points hash the token, ask for a route, and take the memory
 * path, refuse, or go on to the remote path with the routed query. The remote path fetches the
 * item, checks expiry, and then either answers the canonical id or sends a conditional decrement.
 * Expiry parsing and the allowance reader are shared helpers, so an instant is judged alike in
 * both stores. Expired trial records and used-up tokens are removed as calls come across them, not
 * by a sweep.
 */
#include "host/accounts/token_store.hpp"

#include <limits>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "host/accounts/bearer_auth.hpp"
#include "host/log_targets.hpp"

namespace host::token_store {
namespace {

namespace asio = boost::asio;

// Built on first use and kept for the life of the process, so callers may hold the reference.
const std::string& log_target() {
  static const std::string target = std::string(kLogTarget) + "::token_store";
  return target;
}

// The error text of a failed request, with any text that derives from the token cut out: a
// service may quote request values back in its message.
void warn(std::string_view message, const aws::Error& error,
          const std::vector<std::string>& secret) {
  std::string text = error.display();
  for (const auto& s : secret) {
    // An empty string is found at every position, so without this skip the replace loop would
    // never end.
    if (s.empty()) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at))
      text.replace(at, s.size(), "[redacted]");
  }
  common::log::warn_error(log_target(), message, text);
}

// Key values of a lookup or an item key; each holds the token key or a text built on it.
template <class Pairs>
std::vector<std::string> values_of(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [name, value] : pairs) {
    out.push_back(value);
    // The 7 is the length of "sha256:": a value "x#sha256:ab12" also yields "ab12". The whole
    // value goes in first, so warn cuts the longest form before it looks for the hash on its own.
    if (const auto at = value.find("sha256:"); at != std::string::npos)
      out.push_back(value.substr(at + 7));  // the bare hash too
  }
  return out;
}

// Gives nothing both for a missing attribute and for one stored as a number, so callers comparing
// the result with a text treat the two alike.
std::optional<std::string> s_attr(const Item& item, const char* name) {
  const auto it = item.find(name);
  if (it == item.end() || !it->second.is_s()) return std::nullopt;
  return it->second.text;
}

// A byte offset at which text may be cut without splitting a UTF-8 sequence.
bool is_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Reads the bytes from `from` up to but not including `to` as a number. Offsets past the end or
// inside a UTF-8 sequence give nothing instead of a bad substring.
std::optional<std::uint64_t> field(std::string_view s, std::size_t from, std::size_t to) {
  if (to > s.size() || !is_boundary(s, from) || !is_boundary(s, to)) return std::nullopt;
  return common::parse_u64(s.substr(from, to - from));
}

}  // namespace

std::string sk_for_secret(std::string_view token) {
  return "sha256:" + bearer_auth::hash_secret(token);
}

bool is_leap(std::uint64_t year) { return common::is_leap_year(static_cast<std::int64_t>(year)); }

// Adds whole days up to the year, then the month, then the day, and turns the sum into seconds.
// For 2024-03-01 00:00:00 that is 19723 days to the new year plus 60 to March, 19783 in all, or
// 1709251200.
std::uint64_t ymd_hms_to_unix(std::uint64_t year, std::uint64_t month, std::uint64_t day,
                              std::uint64_t hour, std::uint64_t minute, std::uint64_t second) {
  // Stored expiry instants were written by this rule: years before 1970 add no days, a month
  // past 12 counts as the whole year, and a day past the month's end runs on into the next.
  const auto y = static_cast<std::int64_t>(year);
  const std::int64_t year_start = common::days_from_civil(y, 1, 1);
  std::int64_t days = year > 1970 ? year_start : 0;
  if (month > 12) {
    days += common::days_from_civil(y + 1, 1, 1) - year_start;
  } else if (month > 1) {
    // Measured from the start of the same year, so leap days come out right: 60 days before March
    // in 2024, 59 in 2023.
    days += common::days_from_civil(y, static_cast<unsigned>(month), 1) - year_start;
  }
  // Day 0 counts as day 1; without the test it would step back into the previous month.
  days += day == 0 ? 0 : static_cast<std::int64_t>(day) - 1;
  return static_cast<std::uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::uint64_t> parse_instant_secs(std::string_view text) {
  const std::string_view t = common::trim(text);
  if (t.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : t) all_digits = all_digits && c >= '0' && c <= '9';
  // A text of digits alone is taken as Unix seconds already, so "1709251200" is returned as it
  // stands.
  if (all_digits) return common::parse_u64(t);
  // "2024-03-01T00:00:00Z" is exactly 20 characters. The length test comes first because it keeps
  // t[4] and the field offsets below within the text.
  if (t.size() < 20 || t[4] != '-') return std::nullopt;
  const auto year = field(t, 0, 4), month = field(t, 5, 7), day = field(t, 8, 10),
             hour = field(t, 11, 13), minute = field(t, 14, 16), second = field(t, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The conversion accepts a month past 12, so out-of-range months and days must be turned away
  // here.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return ymd_hms_to_unix(*year, *month, *day, *hour, *minute, *second);
}

bool token_is_expired(const std::optional<std::string>& expires_at, std::uint64_t now) {
  if (!expires_at) return false;
  const auto instant = parse_instant_secs(*expires_at);
  // The expiry instant itself already counts as expired: with 1709251200 stored, 1709251199 is
  // still valid and 1709251200 is not.
  return instant && now >= *instant;
}

std::uint64_t unix_now() { return static_cast<std::uint64_t>(common::unix_now()); }

// Reads the count whether it is stored as text or as a number. For consume_trial_remote, no value
// means there is no allowance to count down.
std::optional<std::uint32_t> calls_of(const Item& item) {
  const auto it = item.find("calls_remaining");
  if (it == item.end()) return std::nullopt;
  return common::parse_u32(it->second.as_str());
}

std::optional<std::string> row_canonical(const MemoryToken& row) { return row.canonical; }

}  // namespace host::token_store

namespace host {

namespace asio = boost::asio;
using token_store::calls_of;
using token_store::row_canonical;
using token_store::s_attr;
using token_store::sk_for_secret;
using token_store::token_is_expired;
using token_store::unix_now;
using token_store::values_of;
using token_store::warn;

std::optional<std::string> TokenStore::lookup_canonical(const std::string& hash) {
  const std::uint64_t now = unix_now();
  // The lookup, the expiry test and the erase run within one `with` call, so the iterator is used
  // only while the map is held.
  return memory_.with([&](MemoryTokens& rows) -> std::optional<std::string> {
    const auto it = rows.find(hash);
    if (it == rows.end()) return std::nullopt;
    if (token_is_expired(it->second.expires_at, now)) {
      // Spent trial records go; other expired records stay for their owners to renew.
      if (it->second.canonical.starts_with("trial:")) rows.erase(it);
      return std::nullopt;
    }
    return row_canonical(it->second);
  });
}

bool TokenStore::consume_trial_memory(std::string_view token) {
  const std::string hash = bearer_auth::hash_secret(token);
  const std::uint64_t now = unix_now();
  // The check and the decrement share one `with` call, so two concurrent calls cannot both spend
  // the last use.
  return memory_.with([&](MemoryTokens& rows) {
    const auto it = rows.find(hash);
    if (it == rows.end()) return false;
    if (token_is_expired(it->second.expires_at, now)) {
      rows.erase(it);
      return false;
    }
    auto& calls = it->second.calls_remaining;
    // A record without an allowance is not metered: the call is allowed and nothing changes.
    if (!calls) return true;
    if (*calls == 0) return false;
    // The last use removes the record instead of storing 0. With 2 left, the first call stores 1,
    // the second erases the record and is allowed, and the third finds nothing and is refused.
    if (*calls == 1) {
      rows.erase(it);
      return true;
    }
    --*calls;
    return true;
  });
}

// Gives nothing both when the query fails and when it matches no item; only the failure is logged.
// With several matches the first is used.
asio::awaitable<std::optional<Item>> TokenStore::fetch_token(TokenQuery query) {
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto request = requests::token_lookup(query);
  auto result = co_await client->async_query(std::move(request));
  if (!result) {
    warn("mcp token query failed", result.error(), values_of(query.keys));
    co_return std::nullopt;
  }
  if (result->empty()) co_return std::nullopt;
  co_return item_from_aws(std::move(result->front()));
}

// The key is taken from the item's own attributes, and an item without a full key is left alone.
// Callers ignore the result: an item that survives is refused again by its expiry or its zero
// count.
asio::awaitable<bool> TokenStore::delete_token(std::string table, Item item) {
  const auto key = token_item_keys(item);
  if (!key) co_return false;
  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  auto request = requests::token_delete(table, *key);
  auto result = co_await client->async_delete_item(std::move(request));
  if (!result) {
    warn("mcp token delete failed", result.error(), values_of(*key));
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> TokenStore::resolve_remote(TokenQuery query) {
  std::optional<Item> item = co_await fetch_token(query);
  if (!item) co_return std::nullopt;
  // A missing or non-text status also differs from "active" and is refused. This comes before the
  // expiry test, so an inactive item is not deleted here.
  if (s_attr(*item, "status") != "active") co_return std::nullopt;
  const auto expires_at = s_attr(*item, "expires_at");
  if (token_is_expired(expires_at, unix_now())) {
    const auto canonical = canonical_of(*item);
    if (canonical && canonical->starts_with("trial:")) {
      std::string table = query.table;
      Item doomed = *item;
      co_await delete_token(std::move(table), std::move(doomed));
    }
    co_return std::nullopt;
  }
  co_return canonical_of(*item);
}

asio::awaitable<bool> TokenStore::consume_trial_remote(TokenQuery query) {
  std::optional<Item> item = co_await fetch_token(query);
  if (!item) co_return false;
  if (token_is_expired(s_attr(*item, "expires_at"), unix_now())) {
    std::string table = query.table;
    Item doomed = *item;
    co_await delete_token(std::move(table), std::move(doomed));
    co_return false;
  }
  const auto allowance = calls_of(*item);
  // No allowance means an unmetered token, allowed without a write; a count already at 0 is
  // refused without one.
  if (!allowance) co_return true;
  if (*allowance == 0) co_return false;
  const auto key = token_item_keys(*item);
  if (!key) co_return false;

  DynamoHandle client = dynamo_.built();
  if (!client) client = co_await dynamo_.get();
  // Made once per call, before the request is built, so retries of that request carry the same
  // mark while another call gets its own.
  const std::string write_id = new_write_id();
  auto request = requests::allowance_decrement(query.table, *key, write_id);
  auto result = co_await client->async_update_item(std::move(request));
  std::optional<std::uint32_t> remaining;
  if (result) {
    remaining = calls_of(item_from_aws(std::move(*result))).value_or(0);
  } else if (result.error().is_service("ConditionalCheckFailedException")) {
    // Either the allowance ran out under a concurrent call, or a retried attempt found the
    // mark of an earlier one that was applied but whose answer was lost: the item tells.
    auto read = requests::token_read(query.table, *key);
    // This read decides between the two cases: the call is allowed only if the stored mark equals
    // this call's write id.
    auto stored = co_await client->async_get_item(std::move(read));
    if (stored && *stored) {
      const Item now = item_from_aws(std::move(**stored));
      if (s_attr(now, write_mark_attribute(write_id).c_str()) == write_id)
        remaining = calls_of(now).value_or(0);
    }
  }
  // A lost race on the last call and every other failure alike refuse, without a log line.
  if (!remaining) co_return false;
  // The call that took the count to 0 is still allowed, whether or not the delete succeeds. With 1
  // left, the decrement gives 0, the item is deleted and the answer is true.
  if (*remaining == 0) {
    std::string table = query.table;
    Item spent = *item;
    co_await delete_token(std::move(table), std::move(spent));
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> TokenStore::resolve_secret(std::string token) {
  const TokenRoute route = token_route(sk_for_secret(token));
  switch (route.outcome) {
    case RouteOutcome::Unconfigured:
      // The map is keyed by the bare hash, without the "sha256:" prefix that the route's key
      // carries.
      co_return lookup_canonical(bearer_auth::hash_secret(token));
    case RouteOutcome::ZoneRefused:
      // A refused zone ends here and does not fall back to the in-memory records.
      co_return std::nullopt;
    case RouteOutcome::Routed:
      break;
  }
  TokenQuery query = route.query;
  std::optional<std::string> canonical = co_await resolve_remote(std::move(query));
  co_return canonical;
}

// Routes afresh rather than reusing what resolve_secret found, and repeats the expiry test, since
// the token may have expired between the two calls.
asio::awaitable<bool> TokenStore::consume_trial_call(std::string token) {
  const TokenRoute route = token_route(sk_for_secret(token));
  switch (route.outcome) {
    case RouteOutcome::Unconfigured:
      co_return consume_trial_memory(token);
    case RouteOutcome::ZoneRefused:
      co_return false;
    case RouteOutcome::Routed:
      break;
  }
  TokenQuery query = route.query;
  const bool allowed = co_await consume_trial_remote(std::move(query));
  co_return allowed;
}

}  // namespace host
