#include "host/accounts/bearer_auth.hpp"

#include <openssl/sha.h>

#include "common/text.hpp"

namespace host::bearer_auth {

std::string hash_secret(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  return common::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace host::bearer_auth
