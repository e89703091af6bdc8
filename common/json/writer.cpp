#include "common/json/writer.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lays out shortest round-trip digits the way ryu's "pretty" form does: plain decimal while
// the value has at most `max_int_digits` integer digits and is not too small (kk > min_kk),
// scientific otherwise.
template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_kk) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  if (negative) out.push_back('-');
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

namespace {

// True when one of the eight bytes is a control character, a quote or a backslash.
inline bool needs_escape8(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0, i = 0;
  while (i < n) {
    // Text rarely needs escaping: skip eight clean bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (needs_escape8(w)) break;
      i += 8;
    }
    while (i < n && !needs_escape(static_cast<unsigned char>(p[i]))) {
      ++i;
      if ((i & 7) == 0) break;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (!needs_escape(c)) continue;
    out.append(p + run, i - run);
    run = i + 1;
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::open(char c, bool object) {
  before_value();
  out_.push_back(c);
  stack_.push_back(Frame{object, true});
  return *this;
}

Writer& Writer::close(char c) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back(c);
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace common::json
