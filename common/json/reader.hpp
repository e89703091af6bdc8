#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace common::json {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Array = simdjson::dom::array;

// A decode failure: where it happened (a key path such as `receipts[2].quote`) and what.
struct Error {
  std::string path;
  std::string what;

  std::string message() const { return path.empty() ? what : path + ": " + what; }
  bool operator==(const Error&) const = default;
  // Prefixes the path with an object key or an array index of the enclosing value.
  Error& in_key(std::string_view key);
  Error& in_index(std::size_t index);
};

inline std::unexpected<Error> fail(std::string what) {
  return std::unexpected(Error{{}, std::move(what)});
}

// The JSON type name of an element, as error messages show it.
std::string_view type_name(const Element& e);

// Numbers simdjson cannot hold, integers beyond 64 bits and magnitudes beyond the double range,
// are valid JSON all the same. Text holding one is parsed again with each such number standing
// in as a string: a marker of Unicode noncharacters drawn at random once per process, then the
// number's own text. Input cannot guess the marker, so no genuine string reads as a number. The
// readers below, `type_name` and `minified` treat a stand-in as the number it holds; code that
// inspects elements itself must ask `wide_number`, or it sees a string.
//
// An escaped lone surrogate (`"\ud800"`), which simdjson also rejects, reads as U+FFFD, as a
// UTF-16 text with one does when converted to UTF-8.

namespace detail {
// Bytes of the stand-in marker: twelve noncharacters of three bytes each, all of them EF B7 xx.
inline constexpr std::size_t kMarkerBytes = 36;
std::optional<std::string_view> stand_in_number(std::string_view s);
}  // namespace detail

// The text of the number that a string element stands in for, if it is a stand-in.
inline std::optional<std::string_view> wide_number(std::string_view s) {
  // One compare keeps ordinary strings off the out-of-line check.
  if (s.size() > detail::kMarkerBytes && s[0] == '\xEF' && s[1] == '\xB7') [[unlikely]]
    return detail::stand_in_number(s);
  return std::nullopt;
}
std::optional<std::string_view> wide_number(const Element& e);

// True for a JSON number token without fraction or exponent.
bool is_integer_text(std::string_view number);

// A parsed document that owns its memory. Rejects invalid UTF-8, malformed or truncated text
// and nesting deeper than the parser's limit.
class Document {
 public:
  static std::expected<Document, Error> parse(std::string_view text);
  Element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  Element root_;
};

// Parses with a parser kept per thread; the element is valid until the next call on the same
// thread. For decoding straight into records, where nothing outlives the call.
std::expected<Element, Error> parse_transient(std::string_view text);

// The minified JSON text of an element, spelled as simdjson's own minifier spells it.
std::string minified(const Element& e);

// The errors of the readers below, built out of line: decoding spends its time on the way
// where nothing is wrong.
std::unexpected<Error> type_error(const Element& e, std::string_view expected);
std::unexpected<Error> integer_error(const Element& e, std::uint64_t max, std::string_view type);
std::unexpected<Error> signed_error(const Element& e, std::string_view type);
std::expected<double, Error> number_or_error(const Element& e);

// Readers for the scalar kinds, with range checks; errors name the found type. A number beyond
// the double range reads as the largest finite double of its sign, the value nearest to it that
// can be written back as a number.
inline std::expected<std::string_view, Error> read_string(const Element& e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS && !wide_number(s)) [[likely]]
    return s;
  return type_error(e, "string");
}

inline std::expected<bool, Error> read_bool(const Element& e) {
  bool b = false;
  if (e.get_bool().get(b) == simdjson::SUCCESS) [[likely]]
    return b;
  return type_error(e, "boolean");
}

inline std::expected<std::uint64_t, Error> read_unsigned(const Element& e, std::uint64_t max,
                                                         std::string_view type) {
  std::uint64_t v = 0;
  if (e.is_uint64() && e.get_uint64().get(v) == simdjson::SUCCESS && v <= max) [[likely]]
    return v;
  return integer_error(e, max, type);
}

inline std::expected<std::int64_t, Error> read_signed(const Element& e, std::int64_t min,
                                                      std::int64_t max, std::string_view type) {
  std::int64_t v = 0;
  if (e.is_int64() && e.get_int64().get(v) == simdjson::SUCCESS) [[likely]] {
    if (v >= min && v <= max) return v;
    return fail(std::to_string(v) + " is out of range for " + std::string(type));
  }
  return signed_error(e, type);
}

inline std::expected<double, Error> read_number(const Element& e) {
  double d = 0;
  if (e.get_double().get(d) == simdjson::SUCCESS) [[likely]]
    return d;
  return number_or_error(e);
}

}  // namespace common::json
