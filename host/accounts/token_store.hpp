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

std::optional<std::uint32_t> calls_of(const Item& item);
std::optional<std::string> row_canonical(const MemoryToken& row);

}  // namespace host::token_store

namespace host {

// Account tokens: the configured DynamoDB table, or else an in-memory map. One per process,
// shared by the Bearer gate and every MCP session.
class TokenStore {
 public:
  using MemoryToken = token_store::MemoryToken;
  using MemoryTokens = token_store::MemoryTokens;

  TokenStore() = default;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The caller's canonical id for a Bearer token, or nothing for an unknown, inactive or
  // expired record or a failed lookup.
  boost::asio::awaitable<std::optional<std::string>> resolve_secret(std::string token);

  // Spends one call of a trial token's allowance: true allows the call, false refuses it.
  boost::asio::awaitable<bool> consume_trial_call(std::string token);

  // The in-memory records. The system never adds any; embedders and tests may.
  common::Guarded<MemoryTokens>& memory() { return memory_; }

  // The layers beneath the two operations.
  std::optional<std::string> lookup_canonical(const std::string& hash);
  bool consume_trial_memory(std::string_view token);
  boost::asio::awaitable<std::optional<Item>> fetch_token(TokenQuery query);
  boost::asio::awaitable<std::optional<std::string>> resolve_remote(TokenQuery query);
  boost::asio::awaitable<bool> consume_trial_remote(TokenQuery query);
  boost::asio::awaitable<bool> delete_token(std::string table, Item item);

 private:
  common::Guarded<MemoryTokens> memory_{"token store poisoned"};
  DynamoClientCell dynamo_;
};

}  // namespace host
