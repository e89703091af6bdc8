#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

// A failed secret retrieval; `text` is the request error's display text (never the secret).
struct SecretError {
  std::string text;
};

// The text of a secret as the service returned it: the string when present and not empty,
// else the binary decoded as UTF-8 with replacement, else nothing.
std::optional<std::string> parse_secret_value(const std::optional<std::string>& secret_string,
                                              const std::optional<std::string>& secret_binary);

// GetSecretValue of the secret's current version, with a client built from the standard AWS
// configuration on every call. A secret that does not exist is no value, not an error. Blocks
// for the whole exchange: asynchronous code runs it through common::spawn_blocking.
std::expected<std::optional<std::string>, SecretError> get_secret_string(
    const std::string& secret_id);

// The signing secret's text, or nothing when there is none or it cannot be fetched. Blocking,
// like get_secret_string: the key lookup that calls it runs at start-up, before any transport,
// and asynchronous callers put that lookup on the blocking pool.
std::optional<std::string> fetch_signing_secret(const std::string& secret_id);

}  // namespace sdk
