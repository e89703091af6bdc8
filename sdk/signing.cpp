/*
 * Gathers candidate Ed25519 signing keys from environment variables, key directories and a fetched
 * secret, then signs tenant requests with the first of them. Resolution keeps precedence order and
 * drops text that is not a key, so one bad source does not hide the next. A signer takes a fresh
 * nonce for each authorization and refuses to sign without one. Nonces come from a per-thread
 * block of random bytes that is discarded after a fork. The process-wide secret fetcher sits
 * behind a mutex and must be installed before the argument-free lookup can find a secret.
 */
#include "sdk/signing.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/file.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace sdk {
namespace {

// Two digits per byte: 64 digits give the 32-byte seed that `from_key_hex` requires. Callers trim
// raw text first.
bool is_key_text(std::string_view s) { return common::is_hex_digits(s, 64); }

// Drops unusable text without an error, unlike `take_secret_key`, because each value is just one
// source among several. Lower-casing lets `resolve_tenant_signing_keys` spot duplicates by plain
// string comparison.
void append_if_key(std::vector<std::string>& out, std::string_view raw) {
  const std::string_view t = common::trim(raw);
  if (is_key_text(t)) out.push_back(common::ascii_lower(t));
}

// Adds keys in the order of `kKeyFileNames`, so an earlier name takes precedence. The error-code
// overloads make a missing or inaccessible path mean "no key here" instead of throwing.
void scan_directory(std::vector<std::string>& out, const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  for (std::string_view name : kKeyFileNames) {
    const auto file = dir / name;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    const auto content = common::read_file(file.string());
    if (!content) continue;
    if (!common::is_valid_utf8(*content)) continue;
    // The whole trimmed content must be one key, so a PEM file under one of these names adds
    // nothing.
    append_if_key(out, *content);
  }
}

// The prefix match is case-sensitive: "CHANGEME-now" is a placeholder, "changeme" is not, though
// that one still fails the key test.
bool is_placeholder(std::string_view t) {
  return t.starts_with("CHANGEME") || t.starts_with("REPLACE");
}

// One string of a secret object: a bad one spoils the whole secret.
bool take_secret_key(std::vector<std::string>& out, std::string_view raw) {
  const std::string_view t = common::trim(raw);
  if (t.empty() || is_placeholder(t) || !is_key_text(t)) return false;
  out.push_back(common::ascii_lower(t));
  return true;
}

}  // namespace

std::string_view message(SignError e) {
  switch (e) {
    case SignError::InvalidSecret:
      return "invalid secret";
    case SignError::InvalidHex:
      return "invalid hex";
    case SignError::Missing:
      return "missing signing key";
    case SignError::NoRandomness:
      return "no random bytes for the nonce";
  }
  return "";
}

std::string_view debug_name(SignError e) {
  switch (e) {
    case SignError::InvalidSecret:
      return "InvalidSecret";
    case SignError::InvalidHex:
      return "InvalidHex";
    case SignError::Missing:
      return "Missing";
    case SignError::NoRandomness:
      return "NoRandomness";
  }
  return "";
}

// `InvalidSecret` is kept for blank or placeholder text; every later failure is `InvalidHex`. Keys
// come back in precedence order and may repeat, since duplicates are removed by
// `resolve_tenant_signing_keys`.
std::expected<std::vector<std::string>, SignError> parse_signing_keys_from_secret_string(
    std::string_view text) {
  const std::string_view t = common::trim(text);
  if (t.empty() || is_placeholder(t)) return std::unexpected(SignError::InvalidSecret);
  // Tested before the JSON parse, because a bare key is not a JSON object and would be refused
  // below.
  if (is_key_text(t)) return std::vector<std::string>{common::ascii_lower(t)};

  const auto root = common::json::parse_transient(t);
  if (!root) return std::unexpected(SignError::InvalidHex);
  common::json::Object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(SignError::InvalidHex);

  // Later duplicates of a member replace earlier ones; members in ascending byte order.
  std::map<std::string, common::json::Element> members;
  for (auto field : obj) members.insert_or_assign(std::string(field.key), field.value);

  std::vector<std::string> keys;
  // True means "carry on": an absent or non-string member is passed over, and only a string that
  // is not a key fails.
  const auto take_string_member = [&](const std::string& name) {
    const auto it = members.find(name);
    if (it == members.end() || !it->second.is_string()) return true;
    return take_secret_key(keys, std::string_view(it->second.get_string().value_unsafe()));
  };

  // Array keys go first. Elements that are not strings are skipped, but one bad string rejects the
  // whole secret.
  if (const auto it = members.find("tenant-service-signing-keys");
      it != members.end() && it->second.is_array()) {
    common::json::Array array;
    if (it->second.get_array().get(array) != simdjson::SUCCESS)
      return std::unexpected(SignError::InvalidHex);
    for (auto el : array) {
      if (!el.is_string()) continue;
      if (!take_secret_key(keys, std::string_view(el.get_string().value_unsafe())))
        return std::unexpected(SignError::InvalidHex);
    }
  }
  // Short-circuit evaluation keeps the current key ahead of the previous one.
  if (!take_string_member("tenant-service-signing-key") ||
      !take_string_member("tenant-service-signing-key-previous"))
    return std::unexpected(SignError::InvalidHex);
  // Other suffixed members follow in map order, so a "-a" suffix precedes "-b". The prefix's final
  // hyphen keeps "tenant-service-signing-keys" out of this loop.
  for (const auto& [name, value] : members) {
    if (!name.starts_with("tenant-service-signing-key-") ||
        name == "tenant-service-signing-key-previous")
      continue;
    if (!take_string_member(name)) return std::unexpected(SignError::InvalidHex);
  }
  // An object without a usable member is an error, so a successful result holds at least one key.
  if (keys.empty()) return std::unexpected(SignError::InvalidHex);
  return keys;
}

// The order of these blocks is the precedence: single variable, list variable, the two
// directories, the SSH directory, then the secret. Moving one can change which key `from_env`
// signs with.
std::vector<std::string> resolve_tenant_signing_keys(const common::EnvSnapshot& env,
                                                     const SecretFetcher& fetch) {
  std::vector<std::string> candidates;
  if (const auto v = env.get("LARCH_TENANT_SERVICE_SIGNING_KEY")) append_if_key(candidates, *v);
  if (const auto v = env.get("LARCH_TENANT_SERVICE_SIGNING_KEYS")) {
    std::string_view rest = *v;
    while (true) {
      const auto comma = rest.find(',');
      // Without a further comma, `substr` takes all that remains. "k1,,k2" gives three pieces, and
      // the empty middle one is dropped.
      append_if_key(candidates, rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const auto v = env.get("CREDENTIALS_DIRECTORY")) scan_directory(candidates, *v);
  if (const auto v = env.get("LARCH_SIGNING_KEY_DIR")) scan_directory(candidates, *v);
  // The SSH directory is searched only on the exact value "1"; "true" or " 1" leaves it alone.
  if (env.get("LARCH_SIGNING_KEY_USE_SSH_DIR") == "1") {
    if (const auto home = env.get("HOME")) scan_directory(candidates, *home + "/.ssh");
  }
  if (const auto id = env.get("LARCH_TENANT_SERVICE_SIGNING_SECRET_ID");
      id && !common::trim(*id).empty() && fetch) {
    if (const auto text = fetch(*id)) {
      // A secret that cannot be fetched or parsed adds nothing and reports nothing, so keys found
      // earlier still stand.
      if (auto keys = parse_signing_keys_from_secret_string(*text)) {
        candidates.insert(candidates.end(), keys->begin(), keys->end());
      }
    }
  }

  // Keeps the first occurrence, so a key named by two sources holds its higher place; a sorted set
  // would lose that order.
  std::vector<std::string> unique;
  for (auto& c : candidates) {
    if (!is_key_text(c)) continue;
    if (std::find(unique.begin(), unique.end(), c) != unique.end()) continue;
    unique.push_back(std::move(c));
  }
  return unique;
}

std::expected<std::shared_ptr<ModeBSigner>, SignError> ModeBSigner::from_key_hex(
    std::string_view hex) {
  const auto seed = common::hex_decode(hex);
  if (!seed || seed->size() != 32) return std::unexpected(SignError::InvalidHex);
  auto key = SigningKey::from_seed(
      std::string_view(reinterpret_cast<const char*>(seed->data()), seed->size()));
  if (!key) return std::unexpected(SignError::InvalidHex);
  // `std::make_shared` cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<ModeBSigner>(new ModeBSigner(std::move(key)));
}

std::expected<std::shared_ptr<ModeBSigner>, SignError> ModeBSigner::from_env(
    const common::EnvSnapshot& env, const SecretFetcher& fetch) {
  const auto keys = resolve_tenant_signing_keys(env, fetch);
  if (keys.empty()) return std::unexpected(SignError::Missing);
  // Only the candidate of highest precedence signs; the others are not tried, even if this one is
  // refused.
  return from_key_hex(keys.front());
}

namespace {

std::mutex installed_mutex;
SecretFetcher installed_fetcher;

std::optional<std::string> fetch_installed_secret(const std::string& secret_id) {
  SecretFetcher fetch;
  {
    // The fetcher is copied under the lock and called after its release, so a slow lookup does not
    // hold up `install_secret_fetcher`.
    std::lock_guard lock(installed_mutex);
    fetch = installed_fetcher;
  }
  if (!fetch) return std::nullopt;
  return fetch(secret_id);
}

}  // namespace

void install_secret_fetcher(SecretFetcher fetch) {
  std::lock_guard lock(installed_mutex);
  installed_fetcher = std::move(fetch);
}

std::expected<std::shared_ptr<ModeBSigner>, SignError> ModeBSigner::from_env() {
  return from_env(common::EnvSnapshot::capture(), fetch_installed_secret);
}

std::expected<std::string, SignError> ModeBSigner::authorize(std::string_view tenant_id,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             std::string_view body) const {
  // Drawn on every call, so a retry that calls again gets a new nonce and time instead of
  // repeating the old header.
  const auto nonce = random_nonce();
  if (!nonce) return std::unexpected(SignError::NoRandomness);
  return sign_tenant_service_envelope(tenant_id, method, path, body, *key_, *nonce,
                                      common::unix_now());
}

namespace {

// Counts the forks this process made, in the child; a pool filled before a fork is not used
// after it, so that parent and child never hand out the same bytes.
std::atomic<unsigned> forks_seen{0};
// Registered as the child handler only, so the parent's count, and with it the parent's block,
// stays valid.
void note_fork_in_child() { forks_seen.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool random_fill(std::span<std::uint8_t> buf) {
  // A call into OpenSSL's generator costs about 2 µs however few bytes it gives, and a search
  // takes a nonce for each request it signs. Each thread draws a block at a time and hands out
  // its bytes once, wiping each piece as it goes; larger asks go to the generator directly.
  constexpr std::size_t kPool = 512;
  if (buf.size() > kPool / 8) return RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1;
  struct Pool {
    std::array<std::uint8_t, kPool> bytes{};
    // Starting at the end marks the block as empty, so a thread's first small request fills it.
    std::size_t used = kPool;
    unsigned forks = 0;
    ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
  thread_local Pool pool;
  // Registered once per process. If registration fails, forks would go unnoticed, so each small
  // request then draws a new block.
  static const bool watching = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  const unsigned forks = forks_seen.load(std::memory_order_relaxed);
  // A 16-byte nonce uses 1/32 of the block: after 32 of them `used` is 512, nothing is left, and
  // the next call refills. A remainder too short for the request is overwritten, not handed out in
  // part.
  if (!watching || pool.forks != forks || kPool - pool.used < buf.size()) {
    // Marked empty before the draw, so a failure leaves no bytes to hand out and the next call
    // tries again.
    pool.used = kPool;
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(kPool)) != 1) return false;
    pool.used = 0;
    pool.forks = forks;
  }
  std::uint8_t* piece = pool.bytes.data() + pool.used;
  std::memcpy(buf.data(), piece, buf.size());
  OPENSSL_cleanse(piece, buf.size());
  pool.used += buf.size();
  return true;
}

std::optional<std::string> random_nonce() {
  std::uint8_t bytes[16];
  if (!random_fill(bytes)) return std::nullopt;
  return common::hex_lower(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

}  // namespace sdk
