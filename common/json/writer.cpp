#include "common/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The most any float form below writes: 17 digits, a sign, a point, an exponent and padding.
constexpr std::size_t kFloatBound = 48;

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Lays out shortest round-trip digits the way ryu's "pretty" form does: plain decimal while
// the value has at most `max_int_digits` integer digits and is not too small (kk > min_kk),
// scientific otherwise.
template <class F>
char* write_float(char* out, F v, int max_int_digits, int min_kk) {
  if (!std::isfinite(v)) return put(out, "null");
  if (v == 0) return put(out, std::signbit(v) ? "-0.0" : "0.0");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    *out++ = '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  char digits[32];
  int length = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const std::string_view d(digits, static_cast<std::size_t>(length));
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    out = put(out, d);
    out = std::fill_n(out, k, '0');
    return put(out, ".0");
  }
  if (kk > 0 && kk <= max_int_digits) {
    out = put(out, d.substr(0, static_cast<std::size_t>(kk)));
    *out++ = '.';
    return put(out, d.substr(static_cast<std::size_t>(kk)));
  }
  if (kk > min_kk && kk <= 0) {
    out = put(out, "0.");
    out = std::fill_n(out, -kk, '0');
    return put(out, d);
  }
  *out++ = digits[0];
  if (length > 1) {
    *out++ = '.';
    out = put(out, d.substr(1));
  }
  *out++ = 'e';
  return std::to_chars(out, out + 8, kk - 1).ptr;
}

template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_kk) {
  char buf[kFloatBound];
  out.append(buf, write_float(buf, v, max_int_digits, min_kk));
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

char* write_escape(char* out, unsigned char c) {
  *out++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *out++ = static_cast<char>(c);
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '\t':
      *out++ = 't';
      break;
    default:
      out = put(out, "u00");
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0x0F];
  }
  return out;
}

// Eight-byte blocks for the tail that a sixteen-byte vector cannot cover.
inline bool needs_escape8(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

}  // namespace

namespace {

// A special byte's escape, escaped again: a quote becomes \\\", a line break \\n.
char* write_escape_twice(char* out, unsigned char c) {
  char once[6];
  const char* const once_end = write_escape(once, c);
  for (const char* e = once; e < once_end; ++e) {
    if (*e == '\\' || *e == '"') *out++ = '\\';
    *out++ = *e;
  }
  return out;
}

// Copies `s` to `out`, each special byte written by `escape`. Text rarely needs escaping. Each
// block is stored before it is checked: the room asked for covers the stores (at least six
// bytes for each byte of `s`), and a block with a special byte is only kept up to that byte.
template <char* (*escape)(char*, unsigned char)>
[[gnu::always_inline]] inline char* escape_into(char* out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 16;
      out += 16;
      continue;
    }
    const auto at = static_cast<unsigned>(__builtin_ctz(mask));
    p += at;
    out = escape(out + at, static_cast<unsigned char>(*p++));
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (needs_escape8(w)) break;
    std::memcpy(out, &w, 8);
    p += 8;
    out += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (needs_escape(c)) {
      out = escape(out, c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

char* Writer::write_quoted(char* out, std::string_view s) {
  *out++ = '"';
  out = escape_into<write_escape>(out, s);
  *out++ = '"';
  return out;
}

char* Writer::write_escaped(char* out, std::string_view s) {
  return escape_into<write_escape>(out, s);
}

char* Writer::write_quoted_escaped(char* out, std::string_view s) {
  *out++ = '\\';
  *out++ = '"';
  out = escape_into<write_escape_twice>(out, s);
  *out++ = '\\';
  *out++ = '"';
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + Writer::quoted_bound(s.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(Writer::write_quoted(data + old, s) - data);
  });
}

void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }

void Writer::reserve(std::size_t bytes) {
  if (buf_.size() - len_ < bytes) grow(bytes);
}

void Writer::grow(std::size_t n) {
  const std::size_t want = std::max({len_ + n, 2 * buf_.size(), std::size_t{256}});
  // The bytes past len_ are written before they are read, so they are left as they come.
  buf_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
}

bool Writer::rewrite(const void* value, const void* kind) {
  for (const Written& w : written_) {
    if (w.value != value || w.kind != kind || w.depth != depth_) continue;
    before_value();
    const std::size_t n = w.end - w.begin;
    char* p = room(n);  // may move the buffer, so the source is taken after it
    std::memcpy(p, buf_.data() + w.begin, n);
    commit(p + n);
    return true;
  }
  return false;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  char* p = room(quoted_escaped_bound(k.size()) + 2);
  p = escaped_ ? write_quoted_escaped(p, k) : write_quoted(p, k);
  *p++ = ':';
  if (pretty_) *p++ = ' ';
  commit(p);
  after_key_ = true;
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  commit(write_float(room(kFloatBound), v, 13, -6));
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  commit(write_float(room(kFloatBound), v, 16, -5));
  return *this;
}

}  // namespace common::json
