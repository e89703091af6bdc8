#pragma once

// Standard base64 (RFC 4648, alphabet with '+' and '/'), as AWS answers and MCP header values
// carry it. The URL-safe form lives in common/text.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Padded base64 to bytes; none for a length that is not a multiple of four, a character outside
// the alphabet, or data after the padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common
