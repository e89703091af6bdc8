#include "sdk/secrets.hpp"

#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

boost::asio::awaitable<std::expected<std::optional<std::string>, SecretError>> get_secret_string(
    std::string secret_id) {
  const auto client = aws::JsonClient::from_env(aws::kSecretsManager);
  auto value = aws::secrets_manager::get_secret_value(*client, secret_id);
  if (value) co_return parse_secret_value(value->secret_string, value->secret_binary);
  if (value.error().is_service("ResourceNotFoundException")) co_return std::optional<std::string>{};
  co_return std::unexpected(SecretError{value.error().display()});
}

std::optional<std::string> fetch_signing_secret(const std::string& secret_id) {
  std::optional<std::string> text;
  std::thread worker([&text, &secret_id] {
    try {
      boost::asio::io_context io(1);
      boost::asio::co_spawn(io, get_secret_string(secret_id),
                            [&text](std::exception_ptr error,
                                    std::expected<std::optional<std::string>, SecretError> result) {
                              // A failed read and a missing value alike leave no secret.
                              if (!error && result && *result) text = std::move(**result);
                            });
      io.run();
    } catch (...) {
      text.reset();
    }
  });
  worker.join();
  return text;
}

}  // namespace sdk
