#include "common/digest.hpp"

#include <openssl/sha.h>

#include <span>

#include "common/text.hpp"

namespace common {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return hex_lower(std::span<const std::uint8_t>(digest));
}

}  // namespace common
