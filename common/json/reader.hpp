#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// The minified JSON text of an element.
std::string minified(const Element& e);

// Readers for the scalar kinds, with range checks; errors name the found type.
std::expected<std::string_view, Error> read_string(const Element& e);
std::expected<bool, Error> read_bool(const Element& e);
std::expected<std::uint64_t, Error> read_unsigned(const Element& e, std::uint64_t max,
                                                  std::string_view type);
std::expected<std::int64_t, Error> read_signed(const Element& e, std::int64_t min, std::int64_t max,
                                               std::string_view type);
std::expected<double, Error> read_number(const Element& e);

}  // namespace common::json
