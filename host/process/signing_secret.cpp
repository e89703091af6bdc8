/*
 * Reads a secret from AWS Secrets Manager and reduces the outcome to text, absence or an error.
 */
#include "host/process/signing_secret.hpp"

#include <utility>

#include "aws/client.hpp"
#include "aws/secrets_manager.hpp"
#include "sdk/secrets.hpp"

namespace host {

std::expected<std::optional<std::string>, SecretError> get_secret_string(
    const std::string& secret_id) {
  const auto client = aws::JsonClient::from_env(aws::kSecretsManager);
  auto value = aws::secrets_manager::get_secret_value(*client, secret_id);
  if (value) return sdk::parse_secret_value(value->secret_string, value->secret_binary);
  // Only this service error means absence; others, such as denied access, stay errors.
  if (value.error().is_service("ResourceNotFoundException")) return std::optional<std::string>{};
  return std::unexpected(SecretError{value.error().display()});
}

std::optional<std::string> fetch_signing_secret(const std::string& secret_id) {
  auto text = get_secret_string(secret_id);
  // A failed read and a missing value alike leave no secret.
  if (!text || !*text) return std::nullopt;
  // The first star opens the expected, the second the optional; both were tested above.
  return std::move(**text);
}

}  // namespace host
