#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace host::env_names {

// "dev", "prod", "e2e" or "local", or the message "zone missing: set STAGE or KESTREL_ZONE" or
// "zone mismatch".
std::expected<std::string, std::string> zone();

std::optional<std::string> kestrel_table_name();
std::optional<std::string> tokens_table_name();
std::optional<std::string> subscriptions_table_name();
std::optional<std::string> reconstruction_table_name();

// The trimmed value of the first variable that is set and not blank.
std::optional<std::string> first_nonempty_env(std::initializer_list<const char*> names);

}  // namespace host::env_names
