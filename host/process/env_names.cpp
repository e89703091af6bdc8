/*
 * Reads deployment settings from environment variables, treating blank values as unset. zone()
 * demands that the variables agree, whereas the table names take the first one found in a fixed
 * order.
 */
#include "host/process/env_names.hpp"

#include "common/env.hpp"

namespace host::env_names {

std::expected<std::string, std::string> zone() {
  const auto stage = common::env_nonblank("STAGE");
  const auto dns_stage = common::env_nonblank("DNS_STAGE");
  const auto kestrel_zone = common::env_nonblank("KESTREL_ZONE");
  // KESTREL_ZONE is preferred, but when both are set the next check makes them equal.
  const auto& chosen = kestrel_zone ? kestrel_zone : stage;
  if (!chosen) return std::unexpected(std::string("zone missing: set STAGE or KESTREL_ZONE"));
  if (stage && kestrel_zone && *stage != *kestrel_zone)
    return std::unexpected(std::string("zone mismatch"));
  // DNS_STAGE can contradict the zone but not supply it: alone, it still gives "zone missing".
  if (dns_stage && *dns_stage != *chosen) return std::unexpected(std::string("zone mismatch"));
  // An unlisted name such as "staging" gets the same message as a disagreement.
  if (*chosen != "dev" && *chosen != "prod" && *chosen != "e2e" && *chosen != "local")
    return std::unexpected(std::string("zone mismatch"));
  return *chosen;
}

std::optional<std::string> first_nonempty_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = common::env_nonblank(name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> kestrel_table_name() { return common::env_nonblank("KESTREL_TABLE"); }

std::optional<std::string> tokens_table_name() {
  // Order is priority: the general name wins over the specific ones, and a blank one is passed
  // over.
  return first_nonempty_env(
      {"MCP_TOKENS_TABLE", "THEOLOGICAL_STUDIES_MCP_TOKENS_TABLE", "CASE_LAW_MCP_TOKENS_TABLE"});
}

std::optional<std::string> subscriptions_table_name() {
  return first_nonempty_env({"MCP_SUBSCRIPTIONS_TABLE", "THEOLOGICAL_STUDIES_SUBSCRIPTIONS_TABLE"});
}

std::optional<std::string> reconstruction_table_name() {
  return first_nonempty_env(
      {"MCP_RECONSTRUCTION_TABLE", "THEOLOGICAL_STUDIES_MCP_RECONSTRUCTION_TABLE"});
}

}  // namespace host::env_names
