#include "common/json/reader.hpp"

#include <limits>

#include "common/json/writer.hpp"

namespace common::json {

Error& Error::in_key(std::string_view key) {
  std::string p(key);
  if (!path.empty() && path.front() != '[') p.push_back('.');
  path = p + path;
  return *this;
}

Error& Error::in_index(std::size_t index) {
  std::string p = "[" + std::to_string(index) + "]";
  if (!path.empty() && path.front() != '[') p.push_back('.');
  path = p + path;
  return *this;
}

std::string_view type_name(const Element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "integer";
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

namespace {

// simdjson copies the input into a padded buffer and must not be handed a null pointer, which
// an empty view may carry.
std::string_view non_null(std::string_view text) {
  return text.data() ? text : std::string_view("", 0);
}

Error parse_error(simdjson::error_code code) {
  return Error{{}, std::string("invalid JSON: ") + simdjson::error_message(code)};
}

}  // namespace

std::expected<Document, Error> Document::parse(std::string_view text) {
  text = non_null(text);
  Document d;
  d.parser_ = std::make_unique<simdjson::dom::parser>();
  const auto code = d.parser_->parse(text.data(), text.size()).get(d.root_);
  if (code != simdjson::SUCCESS) return std::unexpected(parse_error(code));
  return d;
}

std::expected<Element, Error> parse_transient(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  text = non_null(text);
  Element root;
  const auto code = parser.parse(text.data(), text.size()).get(root);
  if (code != simdjson::SUCCESS) return std::unexpected(parse_error(code));
  return root;
}

namespace {

void write_element(Writer& w, const Element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      w.begin_object();
      for (const auto member : Object(e)) {
        w.key(member.key);
        write_element(w, member.value);
      }
      w.end_object();
      return;
    case simdjson::dom::element_type::ARRAY:
      w.begin_array();
      for (const Element item : Array(e)) write_element(w, item);
      w.end_array();
      return;
    case simdjson::dom::element_type::STRING:
      w.string(e.get_string().value_unsafe());
      return;
    case simdjson::dom::element_type::INT64:
      w.integer(e.get_int64().value_unsafe());
      return;
    case simdjson::dom::element_type::UINT64:
      w.integer(e.get_uint64().value_unsafe());
      return;
    case simdjson::dom::element_type::DOUBLE:
      // Fractions keep simdjson's spelling, so that a value read and written again is the
      // same text whichever way it went.
      w.raw(simdjson::minify(e));
      return;
    case simdjson::dom::element_type::BOOL:
      w.boolean(e.get_bool().value_unsafe());
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      w.null();
      return;
  }
}

}  // namespace

std::string minified(const Element& e) {
  // simdjson's minifier grows a vector byte by byte; one writer kept per thread does better
  // on the many small values that records carry as they are.
  thread_local Writer w(Style::Compact);
  w.clear();
  write_element(w, e);
  std::string out(w.str());
  // A rare large value should not stay with the thread for good.
  if (out.size() > 64 * 1024) (void)w.take();
  return out;
}

std::unexpected<Error> type_error(const Element& e, std::string_view expected) {
  return fail("expected " + std::string(expected) + ", found " + std::string(type_name(e)));
}

std::unexpected<Error> integer_error(const Element& e, std::uint64_t max, std::string_view type) {
  if (e.is_uint64()) {
    const std::uint64_t v = e.get_uint64().value_unsafe();
    if (v > max) return fail(std::to_string(v) + " is out of range for " + std::string(type));
  }
  if (e.is_int64()) {
    return fail(std::to_string(e.get_int64().value_unsafe()) + " is out of range for " +
                std::string(type));
  }
  if (e.is_double()) return fail("expected " + std::string(type) + ", found a fractional number");
  return type_error(e, type);
}

std::unexpected<Error> signed_error(const Element& e, std::string_view type) {
  if (e.is_uint64()) {
    return fail(std::to_string(e.get_uint64().value_unsafe()) + " is out of range for " +
                std::string(type));
  }
  if (e.is_double()) return fail("expected " + std::string(type) + ", found a fractional number");
  return type_error(e, type);
}

}  // namespace common::json
