#include "common/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <span>
#include <string>

#include "common/text.hpp"

// OpenSSL 3 marks its SHA-256 functions deprecated in favour of the EVP interface. They are kept
// on purpose: every signed request hashes a few short texts, and the EVP layer's provider
// dispatch, context bookkeeping and parameter passing cost more than hashing them does (about
// 0.1 µs of 0.23 µs for 150 bytes, and more once the caches have gone cold between requests).
// These functions run the same hashing code, SHA extensions included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace common {

namespace {

constexpr std::size_t kBlock = 64;  // SHA-256's block size, and so HMAC's key block

void update(SHA256_CTX& ctx, std::string_view bytes) {
  SHA256_Update(&ctx, bytes.data(), bytes.size());
}

Sha256Digest final(SHA256_CTX& ctx) {
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

// HMAC's two keyed states: the hashes of the key's inner and outer pads, from which every
// message under that key starts.
struct HmacKey {
  bool valid = false;
  std::string key;
  SHA256_CTX inner{};
  SHA256_CTX outer{};

  HmacKey() = default;
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  ~HmacKey() { forget(); }

  void take(std::string_view k) {
    unsigned char block[kBlock] = {};
    if (k.size() > kBlock) {
      const Sha256Digest hashed = sha256(k);
      std::copy(hashed.begin(), hashed.end(), block);
    } else {
      std::copy(k.begin(), k.end(), block);
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    key.assign(k);
    valid = true;
  }

  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    valid = false;
  }
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  update(ctx, bytes);
  return final(ctx);
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex_lower(std::span<const std::uint8_t>(digest));
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  // Signing a day's requests uses one key over and over, so each thread keeps the keyed states
  // of the last key it saw.
  thread_local HmacKey keyed;
  if (!keyed.valid || keyed.key != key) keyed.take(key);
  SHA256_CTX inner = keyed.inner;
  update(inner, data);
  const Sha256Digest inner_digest = final(inner);
  SHA256_CTX outer = keyed.outer;
  SHA256_Update(&outer, inner_digest.data(), inner_digest.size());
  OPENSSL_cleanse(&inner, sizeof inner);
  return final(outer);
}

}  // namespace common

#pragma GCC diagnostic pop
