#include "sdk/secrets.hpp"

#include <utility>

#include "aws/client.hpp"
#include "aws/secrets_manager.hpp"
#include "common/text.hpp"

namespace sdk {

std::optional<std::string> parse_secret_value(const std::optional<std::string>& secret_string,
                                              const std::optional<std::string>& secret_binary) {
  if (secret_string && !secret_string->empty()) return *secret_string;
  if (secret_binary && !secret_binary->empty()) return common::utf8_lossy(*secret_binary);
  return std::nullopt;
}

std::expected<std::optional<std::string>, SecretError> get_secret_string(
    const std::string& secret_id) {
  const auto client = aws::JsonClient::from_env(aws::kSecretsManager);
  auto value = aws::secrets_manager::get_secret_value(*client, secret_id);
  if (value) return parse_secret_value(value->secret_string, value->secret_binary);
  if (value.error().is_service("ResourceNotFoundException")) return std::optional<std::string>{};
  return std::unexpected(SecretError{value.error().display()});
}

std::optional<std::string> fetch_signing_secret(const std::string& secret_id) {
  auto text = get_secret_string(secret_id);
  // A failed read and a missing value alike leave no secret.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace sdk
