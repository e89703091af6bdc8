#pragma once

#include <expected>
#include <optional>
#include <string>

namespace host {

// A failed secret retrieval; `text` is the request error's display text (never the secret).
struct SecretError {
  std::string text;
};

// GetSecretValue of the secret's current version from AWS Secrets Manager, with a client built
// from the standard AWS configuration on every call. A secret that does not exist is no value,
// not an error. Blocks for the whole exchange: asynchronous code runs it through
// common::spawn_blocking.
std::expected<std::optional<std::string>, SecretError> get_secret_string(
    const std::string& secret_id);

// The signing secret's text, or nothing when there is none or it cannot be fetched. This is the
// secret reader the program installs for its signers (`sdk::install_secret_fetcher`); blocking,
// like get_secret_string.
std::optional<std::string> fetch_signing_secret(const std::string& secret_id);

}  // namespace host
