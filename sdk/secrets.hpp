#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
// configuration on every call. A secret that does not exist is no value, not an error. The
// exchange blocks the executor it runs on: callers give it a runtime of its own, as
// fetch_signing_secret does.
boost::asio::awaitable<std::expected<std::optional<std::string>, SecretError>> get_secret_string(
    std::string secret_id);

// The signing secret's text, or nothing when there is none or it cannot be fetched. Runs the
// retrieval on a thread and runtime of its own and waits for it, so it may be called from
// plain code and from inside asynchronous tasks alike.
std::optional<std::string> fetch_signing_secret(const std::string& secret_id);

}  // namespace sdk
