#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "aws/retry.hpp"

namespace aws {

// A failed AWS request. `display()` is the text callers log and report; it never holds
// credentials.
struct Error {
  enum class Kind { Config, Credentials, Transport, Service, Response };
  Kind kind = Kind::Transport;
  std::string code;  // the service's error code, such as ConditionalCheckFailedException
  std::string message;
  std::uint16_t status = 0;

  std::string display() const;
  bool is_service(std::string_view c) const { return kind == Kind::Service && code == c; }
};

// What tells one JSON-protocol service from another.
struct ServiceSpec {
  std::string_view signing_name;
  std::string_view endpoint_prefix;
  std::string_view env_id;      // AWS_ENDPOINT_URL_<env_id>
  std::string_view config_key;  // key in a `[services]` section
  std::string_view target_prefix;
  std::string_view content_type;
};

inline constexpr ServiceSpec kDynamoDb{"dynamodb",          "dynamodb",
                                       "DYNAMODB",          "dynamodb",
                                       "DynamoDB_20120810", "application/x-amz-json-1.0"};
inline constexpr ServiceSpec kSecretsManager{"secretsmanager",  "secretsmanager",
                                             "SECRETS_MANAGER", "secrets_manager",
                                             "secretsmanager",  "application/x-amz-json-1.1"};

struct ClientOptions {
  RetryPolicy retry;
  // Per attempt; a blocking call holds its thread for at most attempts times this plus back-off.
  std::chrono::milliseconds timeout{10'000};
  HttpFn http = http::perform;        // of `call`; `async_call` uses http::async_perform
  std::function<std::int64_t()> now;  // Unix seconds for signing; the system clock when empty
};

// The region's public endpoint, or the configured override.
std::expected<Url, Error> resolve_endpoint(const ServiceSpec& spec, const Config& config);

// The service error of a non-2xx answer: the code from `__type` (or the x-amzn-ErrorType
// header), namespace and suffix stripped, and `message` or `Message`.
Error service_error(std::uint16_t status, const http::Headers& headers, std::string_view body);

// A client of one AWS JSON-protocol service (POST "/" with X-Amz-Target), signed with SigV4
// and retried in the standard mode. Immutable once built; safe to share between threads.
class JsonClient {
 public:
  JsonClient(ServiceSpec spec, Config config, std::shared_ptr<CredentialsCache> credentials,
             ClientOptions options = {});

  // Loads the standard configuration and credential chain from the process environment. Never
  // fails: a missing region or credentials shows up as a failed call.
  static std::shared_ptr<JsonClient> from_env(ServiceSpec spec, ClientOptions options = {});

  // Sends `operation` with the JSON `body`; answers the body of a 2xx response.
  std::expected<std::string, Error> call(std::string_view operation, const std::string& body) const;
  // The same without holding a thread: the exchange (`http::async_perform`) and the back-off
  // between attempts wait on the awaiting coroutine's io_context. Keys that need loading are
  // loaded on the blocking pool. The client must outlive the call.
  boost::asio::awaitable<std::expected<std::string, Error>> async_call(std::string operation,
                                                                       std::string body) const;

  const Config& config() const { return config_; }

 private:
  // The endpoint, once the region is known too; the configuration does not change after
  // construction, so it is worked out once.
  std::expected<Url, Error> find_target() const;
  // One attempt's request to the endpoint, signed with `creds`; only once `target_` holds one.
  http::ClientRequest signed_request(std::string_view operation, const std::string& body,
                                     const Credentials& creds) const;
  // What one attempt's exchange answers, and whether another attempt may do better.
  static std::expected<std::string, Error> answer(
      std::expected<http::ClientResponse, http::ClientFailure> response, bool& retryable);

  ServiceSpec spec_;
  Config config_;
  std::shared_ptr<CredentialsCache> credentials_;
  ClientOptions options_;
  std::expected<Url, Error> target_;
  // The endpoint as every request names it: its URL and its Host header.
  std::string target_url_;
  std::string target_authority_;
};

}  // namespace aws
