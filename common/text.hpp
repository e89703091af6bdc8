#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> nonblank(const std::optional<std::string>& text);

bool is_valid_utf8(std::string_view s);

// Decodes the UTF-8 character at byte `i` and moves `i` past it. An ill-formed sequence reads
// as U+FFFD and `i` moves past its maximal ill-formed prefix. `i` must be inside `s`.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
// Appends the lower-case hex digits of `bytes` to `out`.
void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Decodes hexadecimal digits of either case; nothing on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s);
bool is_hex_digits(std::string_view s, std::size_t count);
// For protocol names (HTTP headers, schemes, hex digits): only A-Z change.
std::string ascii_lower(std::string_view s);
// Whether two protocol names are one when A-Z are lowered.
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower-casing of UTF-8 text with the root locale's rules, context included: a
// capital sigma at a word's end becomes the final sigma, U+0130 becomes "i" and U+0307, one
// letter may become two. Bytes that are not valid UTF-8 are copied as they stand, and the valid
// text around them is still lower-cased.
std::string unicode_lower(std::string_view s);

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Accepts only the URL-safe alphabet without padding; nothing on any other input.
std::optional<std::string> base64url_decode(std::string_view s);

// Parses decimal digits with an optional leading '+', nothing else (no blanks, no sign '-').
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace common

namespace common {

// Quotes text the way an operator-facing debug form shows it: double quotes around, with
// backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view s);

}  // namespace common
