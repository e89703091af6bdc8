#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aws/config.hpp"
#include "http/client/curl_client.hpp"

namespace aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;               // empty when none
  std::optional<std::int64_t> expires_at;  // Unix seconds; nothing for long-lived keys
  std::string source;  // which provider gave them ("environment", "profile", ...)
};

using CredentialsResult = std::expected<Credentials, std::string>;

// The HTTP exchange the providers use; tests pass a function that records or answers.
using HttpFn = std::function<std::expected<http::ClientResponse, http::ClientFailure>(
    const http::ClientRequest&)>;

struct ChainOptions {
  HttpFn http = http::perform;
  std::function<std::int64_t()> now;  // Unix seconds; the system clock when empty
  std::chrono::milliseconds metadata_timeout{1000};
  std::chrono::milliseconds sts_timeout{5000};
};

// One attempt at a source of credentials: nothing when the source is not configured (the
// chain goes on), an error when it is configured but failed (the chain stops there).
using ProviderOutcome = std::optional<CredentialsResult>;

ProviderOutcome env_credentials(const Config& config);
ProviderOutcome profile_credentials(const Config& config, const ChainOptions& options);
ProviderOutcome web_identity_credentials(const Config& config, const ChainOptions& options);
ProviderOutcome container_credentials(const Config& config, const ChainOptions& options);
ProviderOutcome imds_credentials(const Config& config, const ChainOptions& options);

// The container endpoint: the relative URI under the fixed ECS address, or the full URI when
// it is https or names a loopback or container host; an error for any other full URI.
std::optional<std::expected<std::string, std::string>> container_credentials_url(
    const Config& config);

// The providers in the documented order: environment, shared files, web identity, container,
// instance metadata. The first configured source answers.
CredentialsResult resolve_credentials_chain(const Config& config, const ChainOptions& options);

// Unix seconds of an ISO 8601 UTC time such as 2024-05-01T12:00:00Z (fractions ignored).
std::optional<std::int64_t> parse_iso8601(std::string_view text);

// Credentials cached until shortly before they expire; a refresh runs the chain again.
// Concurrent callers wait for one refresh.
class CredentialsCache {
 public:
  using Loader = std::function<CredentialsResult()>;
  // Refresh this long before the expiry so no request is signed with nearly stale keys.
  static constexpr std::int64_t kRefreshMarginSecs = 300;

  CredentialsCache(Loader loader, std::function<std::int64_t()> now = {});
  CredentialsResult get();
  // The cached keys while they need no refresh; nothing when `get` would have to load.
  std::shared_ptr<const Credentials> fresh();

 private:
  Loader loader_;
  std::function<std::int64_t()> now_;
  std::mutex mutex_;
  std::shared_ptr<const Credentials> cached_;  // never changed in place: a refresh replaces it
};

}  // namespace aws
