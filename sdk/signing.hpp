#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "sdk/envelope.hpp"

namespace sdk {

enum class SignError { InvalidSecret, InvalidHex, Missing, NoRandomness };

// "invalid secret", "invalid hex", "missing signing key", "no random bytes for the nonce".
std::string_view message(SignError e);
// The bare variant name, as operator-facing debug output shows it.
std::string_view debug_name(SignError e);

class Signer {
 public:
  virtual ~Signer() = default;
  // The Authorization header value for one request attempt.
  virtual std::expected<std::string, SignError> authorize(std::string_view tenant_id,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          std::string_view body) const = 0;
};

// Looks a secret's text up by id; nothing when there is none or it cannot be had.
using SecretFetcher = std::function<std::optional<std::string>(const std::string& secret_id)>;

// Where `ModeBSigner::from_env()` reads the signing secret from. The program installs its
// secret store's reader once at start-up; until one is installed no secret is found.
void install_secret_fetcher(SecretFetcher fetch);

// The tenant service's signer: one Ed25519 key, fresh nonce and time per request.
class ModeBSigner final : public Signer {
 public:
  // Resolves the key from a snapshot of the process environment, key directories and the
  // signing secret; every call does the whole lookup again.
  static std::expected<std::shared_ptr<ModeBSigner>, SignError> from_env();
  static std::expected<std::shared_ptr<ModeBSigner>, SignError> from_env(
      const common::EnvSnapshot& env, const SecretFetcher& fetch);
  static std::expected<std::shared_ptr<ModeBSigner>, SignError> from_key_hex(std::string_view hex);

  std::expected<std::string, SignError> authorize(std::string_view tenant_id,
                                                  std::string_view method, std::string_view path,
                                                  std::string_view body) const override;

  const SigningKey& key() const { return *key_; }

 private:
  explicit ModeBSigner(std::shared_ptr<const SigningKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const SigningKey> key_;
};

// Names searched, in order, in each key directory.
inline constexpr std::string_view kKeyFileNames[] = {"larch-tenant-service-signing-key",
                                                     "tenant-service-signing-key", "id_ed25519.pem",
                                                     "id_ed25519"};

// The candidate keys in precedence order, lower case, without duplicates.
std::vector<std::string> resolve_tenant_signing_keys(const common::EnvSnapshot& env,
                                                     const SecretFetcher& fetch);

// Keys held by a signing secret's text: a bare key or a JSON object of keys.
std::expected<std::vector<std::string>, SignError> parse_signing_keys_from_secret_string(
    std::string_view text);

// Fills the buffer from OpenSSL's generator, which draws on the operating system's random
// source (small asks from a block each thread draws ahead and hands out once); false when it
// cannot. A nonce must never repeat, not even across threads signing in the same clock tick,
// so no clock or counter takes part.
bool random_fill(std::span<std::uint8_t> buf);
// 32 lower-case hexadecimal digits of fresh random bytes; nothing when no randomness is had.
std::optional<std::string> random_nonce();

}  // namespace sdk
