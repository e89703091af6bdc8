#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "host/accounts/tenant_table.hpp"

namespace host::token_store {

// The caller's canonical id for a Bearer token, or nothing for an unknown, inactive or
// expired record or a failed lookup.
boost::asio::awaitable<std::optional<std::string>> resolve_secret(std::string token);

// Spends one call of a trial token's allowance: true allows the call, false refuses it.
boost::asio::awaitable<bool> consume_trial_call(std::string token);

// The token key: "sha256:" and the token hash.
std::string sk_for_secret(std::string_view token);

// True when `expires_at` reads as an instant and `now` has reached it.
bool token_is_expired(const std::optional<std::string>& expires_at, std::uint64_t now);
std::optional<std::uint64_t> parse_instant_secs(std::string_view text);
std::uint64_t ymd_hms_to_unix(std::uint64_t year, std::uint64_t month, std::uint64_t day,
                              std::uint64_t hour, std::uint64_t minute, std::uint64_t second);
bool is_leap(std::uint64_t year);
std::uint64_t unix_now();

// A token record of the in-memory store, used when no tokens table is configured.
struct MemoryToken {
  std::string canonical;
  std::optional<std::string> expires_at;
  std::optional<std::uint32_t> calls_remaining;
};

using MemoryTokens = std::map<std::string, MemoryToken>;  // keyed by the bare token hash

// The process-wide in-memory store. The system never adds records to it; embedders and tests
// may.
common::Guarded<MemoryTokens>& memory_tokens();

// The layers beneath the two operations.
std::optional<std::string> lookup_canonical(const std::string& hash);
bool consume_trial_memory(std::string_view token);
std::optional<std::uint32_t> calls_of(const Item& item);
std::optional<std::string> row_canonical(const MemoryToken& row);
boost::asio::awaitable<std::optional<Item>> fetch_token(TokenQuery query);
boost::asio::awaitable<std::optional<std::string>> resolve_remote(TokenQuery query);
boost::asio::awaitable<bool> consume_trial_remote(TokenQuery query);
boost::asio::awaitable<bool> delete_token(std::string table, Item item);
boost::asio::awaitable<DynamoHandle> dynamo_client();

}  // namespace host::token_store
