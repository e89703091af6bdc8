#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 of `data` under `key`.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

}  // namespace common
