/*
 * Checks, normalizes and converts text held as raw bytes: UTF-8, hex, unpadded URL-safe base64,
 * letter case, unsigned decimals and quoted debug output. Stepping through UTF-8 rests on one
 * decoder, so trimming, validation and lossy decoding agree on which bytes are ill-formed and how
 * far to move past them. Parsers that can reject input return an empty optional and drop any
 * partial result. Lower-casing handles ASCII itself and hands other text to ICU. No call leaves
 * state behind for a later one, so the order of calls does not matter.
 */
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace common {
namespace {

// One UTF-8 character at s[i]: its code point and length, or, for an ill-formed sequence,
// U+FFFD and the length of its maximal ill-formed prefix (at least 1).
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  // Tells an error from a genuine U+FFFD: the bytes EF BF BD decode to the same code point, but
  // with this flag true.
  bool valid;
};

// Requires i < s.size(), since the lead byte is read unchecked. The returned length is at least 1
// even on errors, which is what lets the loops built on it finish.
Utf8Step decode_at(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t len = 0;
  // Bounds for the second byte only; later bytes may span the full 80..BF. Narrowing them per lead
  // byte rejects bad code points before they are assembled.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the one-byte
  // error, as do stray continuation bytes and F5..FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    // A smaller second byte would encode a value below U+0800, which fits in two bytes.
    if (c0 == 0xE0) lo = 0xA0;
    // ED A0 and up would encode the surrogates U+D800..U+DFFF.
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    // A smaller second byte would encode a value below U+10000, which fits in three bytes.
    if (c0 == 0xF0) lo = 0x90;
    // F4 90 and up would exceed U+10FFFF.
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const auto ck = static_cast<unsigned char>(s[i + k]);
    // The offending byte is left out of the length, so it is decoded afresh next: E2 82 'x' gives
    // one error of length 2, then 'x'.
    if (ck < (k == 1 ? lo : 0x80) || ck > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    // Each continuation byte adds six bits: E2 80 83 goes 0x2, 0x80, 0x2003.
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, len, true};
}

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Step step = decode_at(s, i);
  i += step.len;
  return step.cp;
}

// The result is a view into the caller's bytes, so they must outlive it. Ill-formed bytes stop the
// trimming at either end.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = decode_at(s, begin);
    if (!step.valid || !is_white_space(step.cp)) break;
    begin += step.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // A character has at most four bytes, so the walk back over continuation bytes stops there,
    // however many follow each other.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const Utf8Step step = decode_at(s, start);
    // The length must match exactly: for a space followed by a stray 80, the walk lands on the
    // space, which decodes to length 1 while two bytes were spanned, so nothing is cut.
    if (!step.valid || step.len != end - start || !is_white_space(step.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = decode_at(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = decode_at(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.len;
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  // Taken after the resize, which may move the buffer. For the same reason `bytes` must not point
  // into `out`.
  char* digits = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *digits++ = kHexDigits[b >> 4];
    *digits++ = kHexDigits[b & 0x0F];
  }
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_value(s[i]);
    const int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_hex_digits(std::string_view s, std::size_t count) {
  if (s.size() != count) return false;
  for (char c : s) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string unicode_lower(std::string_view s) {
  // Text of ASCII only lower-cases to the same bytes either way, and most text here is (titles,
  // tier names); ICU's case mapping costs several times more.
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ICU takes the length as an int32_t, so longer text gets only its ASCII letters lowered.
  if (ascii || s.size() > static_cast<std::size_t>(INT32_MAX)) return ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU calls do nothing when handed a status that already holds a failure, so it must start out
  // clear.
  UErrorCode status = U_ZERO_ERROR;
  // The root locale (""), not the process's: lower-casing must not change with the deployment.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  // ICU fails only when it cannot allocate; the ASCII letters are then still lower-cased.
  if (U_FAILURE(status)) return ascii_lower(s);
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four thirds of the input, rounded up: 1 byte gives 2 characters, 2 give 3, 4 give 6.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" packs to 0x666F6F, whose six-bit groups 25, 38, 61, 47 give "Zm9v".
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kB64Url[v >> 18 & 63]);
    out.push_back(kB64Url[v >> 12 & 63]);
    out.push_back(kB64Url[v >> 6 & 63]);
    out.push_back(kB64Url[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with four zero bits: "f" gives 25 and 32,
  // "Zg". Two bytes fill three characters, with two zero bits.
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(kB64Url[v >> 18 & 63]);
    out.push_back(kB64Url[v >> 12 & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kB64Url[v >> 18 & 63]);
    out.push_back(kB64Url[v >> 12 & 63]);
    out.push_back(kB64Url[v >> 6 & 63]);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64url_decode(std::string_view s) {
  // Built once, on the first call; -1 marks bytes outside the alphabet, '=' among them.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kB64Url.size(); ++i)
      t[static_cast<unsigned char>(kB64Url[i])] = int(i);
    return t;
  }();
  // A lone last character carries six bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they shift out at the top, and only the low `bits` bits still
    // count. "Zh" ends with four left over, 0001, and is refused.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero, as a canonical encoder writes them.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a final 5 just reaches UINT64_MAX, while a 6 lowers the limit to ...160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace common

namespace common {

// Bytes from 0x80 up pass through unchanged and unchecked, so the output is valid UTF-8 only if
// the input is.
std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common
