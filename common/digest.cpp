#include "common/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <memory>
#include <span>
#include <string>

#include "common/text.hpp"

namespace common {

namespace {

// OpenSSL 3 looks an algorithm up by name on every one-shot call (SHA256(), HMAC()), which costs
// several times the hashing of a short text. Each algorithm is fetched once per process and each
// thread keeps its own context to reuse.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

EVP_MD_CTX* thread_md_ctx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

EVP_MAC_CTX* thread_hmac_ctx() {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    EVP_MAC* mac = hmac_mac();
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  return ctx.get();
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  EVP_MD_CTX* ctx = thread_md_ctx();
  unsigned int len = 0;
  if (sha256_md() != nullptr && ctx != nullptr &&
      EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size())
    return out;
  // Only a library that cannot allocate gets here; the one-shot call is the slow, sure way.
  SHA256(bytes_of(bytes), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex_lower(std::span<const std::uint8_t>(digest));
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  // Keying HMAC hashes both pads of the key. A context left keyed with the same key starts again
  // from those hashed pads when given no key, and signing a day's requests uses one key over and
  // over, so each thread remembers the key its context holds.
  struct Keyed {
    bool valid = false;
    std::string key;
  };
  thread_local Keyed keyed;
  if (EVP_MAC_CTX* ctx = thread_hmac_ctx(); ctx != nullptr) {
    bool ready = false;
    if (keyed.valid && keyed.key == key) {
      ready = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    } else {
      keyed.valid = false;
      ready = EVP_MAC_init(ctx, bytes_of(key), key.size(), nullptr) == 1;
      if (ready) {
        keyed.key.assign(key);
        keyed.valid = true;
      }
    }
    std::size_t len = 0;
    if (ready && EVP_MAC_update(ctx, bytes_of(data), data.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size())
      return out;
    keyed.valid = false;
  }
  unsigned int one_shot_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
       out.data(), &one_shot_len);
  return out;
}

}  // namespace common
