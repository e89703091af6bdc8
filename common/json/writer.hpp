#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

enum class Style { Compact, Pretty };

// Appends `s` as a JSON string literal: quote, backslash and control characters escaped
// (\b \f \n \r \t, others as \u00xx); slash and non-ASCII characters unchanged.
void append_quoted(std::string& out, std::string_view s);

// The shortest text that reads back to the same float, with ".0" on whole values and
// scientific form only for very large or very small magnitudes (1e20, 1.5e-7).
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

// A streaming JSON writer. Keys are written in the order they are given; pretty output uses
// two-space indentation and ": " after keys, compact output has no white space at all.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object() { return open('{', true); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('[', false); }
  Writer& end_array() { return close(']'); }
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& integer(T v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  // Non-finite numbers have no JSON form and are written as null.
  Writer& f32(float v);
  Writer& f64(double v);
  // A value that already is JSON text (minified), written unchanged.
  Writer& raw(std::string_view json);

  // Sets aside room for `bytes` of output, so large documents are not copied as they grow.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    bool empty;
  };
  Writer& open(char c, bool object);
  Writer& close(char c);
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace common::json
