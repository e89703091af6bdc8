#pragma once

#include <expected>
#include <optional>
#include <string>

#include "aws/client.hpp"

namespace aws::secrets_manager {

// A secret's current value as GetSecretValue returns it; the binary form already decoded
// from the wire's Base64.
struct SecretValue {
  std::optional<std::string> secret_string;
  std::optional<std::string> secret_binary;
};

// GetSecretValue of the current version of `secret_id` (a name or an ARN, sent unchanged).
std::expected<SecretValue, Error> get_secret_value(const JsonClient& client,
                                                   const std::string& secret_id);

}  // namespace aws::secrets_manager
