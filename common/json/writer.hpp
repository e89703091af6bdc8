#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common::json {

// PrettyEscaped writes the pretty text as it reads between the quotes of a JSON string that
// holds it: every quote and backslash preceded by a backslash, every line break as \n. A
// document meant to travel as a string inside another (a tool's answer) is then written once,
// not written and then escaped in a second pass.
enum class Style { Compact, Pretty, PrettyEscaped };

// Appends `s` as a JSON string literal: quote, backslash and control characters escaped
// (\b \f \n \r \t, others as \u00xx); slash and non-ASCII characters unchanged.
void append_quoted(std::string& out, std::string_view s);

// The shortest text that reads back to the same float, with ".0" on whole values and
// scientific form only for very large or very small magnitudes (1e20, 1.5e-7).
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

// True when `k` can be written between quotes as it is: printable ASCII without quote or
// backslash. Record field names are checked with this when the codec is compiled.
constexpr bool is_plain_key(std::string_view k) {
  for (const char c : k) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// A streaming JSON writer. Keys are written in the order they are given; pretty output uses
// two-space indentation and ": " after keys, compact output has no white space at all.
//
// Output goes straight into one growing buffer: every step asks for the room it may need once
// and then stores bytes without further checks, since tool answers run to megabytes.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact)
      : pretty_(style != Style::Compact), escaped_(style == Style::PrettyEscaped) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  Writer& key(std::string_view k);
  // A key the caller knows `is_plain_key`, written without looking for characters to escape.
  Writer& plain_key(std::string_view k) {
    before_value();
    if (escaped_) return plain_key_escaped(k);
    char* p = room(k.size() + 4);
    *p++ = '"';
    p = copy(p, k.data(), k.size());
    *p++ = '"';
    *p++ = ':';
    if (pretty_) *p++ = ' ';
    commit(p);
    after_key_ = true;
    return *this;
  }
  Writer& string(std::string_view s) {
    before_value();
    if (escaped_) {
      commit(write_quoted_escaped(room(quoted_escaped_bound(s.size())), s));
    } else {
      commit(write_quoted(room(quoted_bound(s.size())), s));
    }
    return *this;
  }
  // A string whose content `body` is already escaped as it must stand between the quotes (the
  // output of a PrettyEscaped writer), written as it is.
  Writer& escaped_string(std::string_view body) {
    before_value();
    char* p = room(body.size() + 2);
    *p++ = '"';
    p = copy(p, body.data(), body.size());
    *p++ = '"';
    commit(p);
    return *this;
  }
  Writer& boolean(bool b) { return raw(b ? std::string_view("true") : std::string_view("false")); }
  Writer& null() { return raw("null"); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& integer(T v) {
    before_value();
    char* p = room(24);
    commit(std::to_chars(p, p + 24, v).ptr);
    return *this;
  }
  // Non-finite numbers have no JSON form and are written as null.
  Writer& f32(float v);
  Writer& f64(double v);
  // A value that already is JSON text (minified), written unchanged (escaped, for PrettyEscaped).
  Writer& raw(std::string_view json) {
    before_value();
    if (escaped_) {
      commit(write_escaped(room(escaped_bound(json.size())), json));
    } else {
      commit(copy(room(json.size()), json.data(), json.size()));
    }
    return *this;
  }

  // A value that appears more than once in one document (a part shared by two owners) is
  // written once and copied after that. The codec notes where each large record it wrote
  // starts and ends; `rewrite` copies those bytes when the same value, of the same kind, comes
  // again at the same depth, where its text is the same. Values noted must stay alive and
  // unchanged while the writer is in use, as everything reachable from the value being encoded
  // does.
  void note_written(const void* value, const void* kind, std::size_t begin) {
    if (len_ - begin < kNoteAtLeast) return;
    written_[written_next_++ % written_.size()] = Written{value, kind, depth_, begin, len_};
  }
  bool rewrite(const void* value, const void* kind);
  // How many bytes are written so far.
  std::size_t size() const { return len_; }

  // Sets aside room for `bytes` of output, so large documents are not copied as they grow.
  void reserve(std::size_t bytes);

  std::string_view str() const { return std::string_view(buf_.data(), len_); }
  // Hands over the output; the writer starts afresh, with nothing noted as written.
  std::string take() {
    buf_.resize(len_);
    std::string out = std::move(buf_);
    buf_ = std::string();
    clear();
    return out;
  }
  // Starts afresh but keeps the buffer, for a writer used again and again.
  void clear() {
    len_ = 0;
    depth_ = 0;
    first_ = false;
    after_key_ = false;
    written_ = {};
    written_next_ = 0;
  }

  // Writes `s` quoted and escaped at `out`, which has room for `quoted_bound(s.size())` bytes;
  // returns the end of what was written.
  static char* write_quoted(char* out, std::string_view s);
  static constexpr std::size_t quoted_bound(std::size_t n) { return 6 * n + 2; }
  // The same without the quotes.
  static char* write_escaped(char* out, std::string_view s);
  static constexpr std::size_t escaped_bound(std::size_t n) { return 6 * n; }
  // `s` quoted and escaped, then all of that escaped again: the string as a PrettyEscaped
  // writer holds it.
  static char* write_quoted_escaped(char* out, std::string_view s);
  static constexpr std::size_t quoted_escaped_bound(std::size_t n) { return 7 * n + 4; }

 private:
  static void copy16(char* out, const char* in) {
    char block[16];
    std::memcpy(block, in, 16);
    std::memcpy(out, block, 16);
  }
  // Short copies are the common case (keys, ids, small numbers): moving them with a few
  // overlapping word stores beats a call into the library's memcpy.
  static char* copy(char* out, const char* in, std::size_t n) {
    if (n > 128) {
      std::memcpy(out, in, n);
    } else if (n >= 16) {
      for (std::size_t i = 0; i + 16 < n; i += 16) copy16(out + i, in + i);
      copy16(out + n - 16, in + n - 16);
    } else if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, in, 8);
      std::memcpy(&b, in + n - 8, 8);
      std::memcpy(out, &a, 8);
      std::memcpy(out + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, in, 4);
      std::memcpy(&b, in + n - 4, 4);
      std::memcpy(out, &a, 4);
      std::memcpy(out + n - 4, &b, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    }
    return out + n;
  }

  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void commit(char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  void grow(std::size_t n);

  Writer& open(char c) {
    before_value();
    char* p = room(1);
    *p = c;
    commit(p + 1);
    ++depth_;
    first_ = true;
    return *this;
  }
  Writer& close(char c) {
    // The enclosing container, if any, now holds this one, so it is not empty either.
    const bool empty = first_;
    first_ = false;
    --depth_;
    if (pretty_ && !empty) separator_and_indent(false);
    char* p = room(1);
    *p = c;
    commit(p + 1);
    return *this;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    const bool first = first_;
    first_ = false;
    if (pretty_) {
      separator_and_indent(!first);
    } else if (!first) {
      char* p = room(1);
      *p = ',';
      commit(p + 1);
    }
  }
  void separator_and_indent(bool comma) {
    const std::size_t spaces = 2 * depth_;
    // Spaces are stored sixteen at a time; the room asked for covers the last block's overshoot.
    char* p = room(spaces + 19);
    if (comma) *p++ = ',';
    if (escaped_) {
      std::memcpy(p, "\\n", 2);
      p += 2;
    } else {
      *p++ = '\n';
    }
    char block[16];
    std::memset(block, ' ', sizeof block);
    for (std::size_t i = 0; i < spaces; i += 16) std::memcpy(p + i, block, 16);
    commit(p + spaces);
  }
  Writer& plain_key_escaped(std::string_view k) {
    char* p = room(k.size() + 6);
    p = copy(p, "\\\"", 2);
    p = copy(p, k.data(), k.size());
    p = copy(p, "\\\": ", 4);
    commit(p);
    after_key_ = true;
    return *this;
  }

  struct Written {
    const void* value = nullptr;
    const void* kind = nullptr;
    std::size_t depth = 0, begin = 0, end = 0;
  };
  // Smaller values cost less to write again than to look up.
  static constexpr std::size_t kNoteAtLeast = 256;

  bool pretty_;
  bool escaped_;
  bool after_key_ = false;
  std::string buf_;  // its size is the capacity; the first len_ bytes are the output
  std::size_t len_ = 0;
  std::size_t depth_ = 0;  // open containers
  bool first_ = false;     // the innermost open container has no value yet
  std::array<Written, 8> written_{};
  std::size_t written_next_ = 0;
};

}  // namespace common::json
