#include "common/json/reader.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <random>

#include "common/json/writer.hpp"

namespace common::json {

namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_token(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// Noncharacters U+FDD0..U+FDEF are EF B7 90..AF in UTF-8: five random bits per character.
std::array<char, detail::kMarkerBytes> draw_marker() {
  std::array<unsigned char, detail::kMarkerBytes / 3> bits{};
  std::size_t got = 0;
  while (got < bits.size()) {
    const ssize_t n = ::getrandom(bits.data() + got, bits.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bits.size()) {
    std::random_device device;
    for (auto& b : bits) b = static_cast<unsigned char>(device());
  }
  std::array<char, detail::kMarkerBytes> marker{};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    marker[3 * i] = '\xEF';
    marker[3 * i + 1] = '\xB7';
    marker[3 * i + 2] = static_cast<char>(0x90 + (bits[i] & 0x1F));
  }
  return marker;
}

std::string_view marker() {
  static const std::array<char, detail::kMarkerBytes> m = draw_marker();
  return std::string_view(m.data(), m.size());
}

}  // namespace

std::optional<std::string_view> detail::stand_in_number(std::string_view s) {
  if (!s.starts_with(marker())) return std::nullopt;
  s.remove_prefix(kMarkerBytes);
  // Only this reader writes stand-ins, but a number token is checked before it is written raw.
  if (!is_number_token(s)) return std::nullopt;
  return s;
}

std::optional<std::string_view> wide_number(const Element& e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return wide_number(s);
}

bool is_integer_text(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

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
      if (const auto n = wide_number(e)) return is_integer_text(*n) ? "integer" : "number";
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

// About log10 of a nonnegative number token's magnitude: its digits before the point, counted from
// the first nonzero one, plus its exponent. Saturated, so no exponent makes it overflow.
long long decimal_magnitude(std::string_view m) {
  const std::size_t e = m.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = m.substr(e + 1);
    const bool negative = x.front() == '-';
    if (x.front() == '+' || x.front() == '-') x.remove_prefix(1);
    for (const char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = m.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return std::numeric_limits<long long>::min();  // zero
  const auto digits_before = static_cast<long long>(point) - static_cast<long long>(first);
  return (first < point ? digits_before : digits_before + 1) + exponent;
}

// Whether a valid number token is one simdjson refuses: an integer outside both 64-bit types,
// or a magnitude that overflows a double. Tiny magnitudes are fine: simdjson reads them as 0.
bool beyond_simdjson(std::string_view t) {
  const bool negative = t.front() == '-';
  const std::string_view magnitude = negative ? t.substr(1) : t;
  if (is_integer_text(t)) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), v);
    if (r.ec != std::errc{}) return true;
    return negative && v > std::uint64_t{1} << 63;
  }
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc{}) return false;
  // Out of range either way: decimal digits before the point plus the exponent tell which.
  return decimal_magnitude(magnitude) > 0;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a `\uXXXX` escape at `at` (which points at the backslash), if there is one.
std::optional<unsigned> escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(text[i])) return std::nullopt;
    const char c = text[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text with every out-of-range number replaced by its stand-in and every lone surrogate
// escape by U+FFFD's, or none when there is nothing to replace.
std::optional<std::string> with_stand_ins(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // text before this is in `out`
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
    changed = true;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (const auto unit = escape_unit(text, i); !unit) {
        i += 2;  // a two-character escape, or a broken one the parser will report
      } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = escape_unit(text, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        }
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 6;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() &&
           std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
      ++end;
    const std::string_view token = text.substr(i, end - i);
    if (is_number_token(token) && beyond_simdjson(token)) {
      std::string stand_in = "\"";
      stand_in.append(marker());
      stand_in.append(token);
      stand_in.push_back('"');
      replace(i, end, stand_in);
    }
    i = end;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Errors that the stand-ins may cure; any other is the text's own fault.
bool worth_retrying(simdjson::error_code code) {
  return code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR;
}

simdjson::error_code parse_into(simdjson::dom::parser& parser, std::string_view text,
                                Element& root) {
  text = non_null(text);
  auto code = parser.parse(text.data(), text.size()).get(root);
  if (code == simdjson::SUCCESS || !worth_retrying(code)) [[likely]]
    return code;
  // The parser copies the text, so the rewritten one need not outlive the parse.
  const auto rewritten = with_stand_ins(text);
  if (!rewritten) return code;
  return parser.parse(rewritten->data(), rewritten->size()).get(root);
}

}  // namespace

std::expected<Document, Error> Document::parse(std::string_view text) {
  Document d;
  d.parser_ = std::make_unique<simdjson::dom::parser>();
  const auto code = parse_into(*d.parser_, text, d.root_);
  if (code != simdjson::SUCCESS) return std::unexpected(parse_error(code));
  return d;
}

std::expected<Element, Error> parse_transient(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  Element root;
  const auto code = parse_into(parser, text, root);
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
    case simdjson::dom::element_type::STRING: {
      const std::string_view s = e.get_string().value_unsafe();
      if (const auto n = wide_number(s)) {
        w.raw(*n);
      } else {
        w.string(s);
      }
      return;
    }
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

namespace {

std::optional<std::unexpected<Error>> wide_integer_error(const Element& e, std::string_view type) {
  const auto n = wide_number(e);
  if (!n) return std::nullopt;
  if (is_integer_text(*n))
    return fail(std::string(*n) + " is out of range for " + std::string(type));
  return fail("expected " + std::string(type) + ", found a fractional number");
}

}  // namespace

std::unexpected<Error> integer_error(const Element& e, std::uint64_t max, std::string_view type) {
  if (auto wide = wide_integer_error(e, type)) return std::move(*wide);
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
  if (auto wide = wide_integer_error(e, type)) return std::move(*wide);
  if (e.is_uint64()) {
    return fail(std::to_string(e.get_uint64().value_unsafe()) + " is out of range for " +
                std::string(type));
  }
  if (e.is_double()) return fail("expected " + std::string(type) + ", found a fractional number");
  return type_error(e, type);
}

std::expected<double, Error> number_or_error(const Element& e) {
  const auto n = wide_number(e);
  if (!n) return type_error(e, "number");
  double d = 0;
  const auto r = std::from_chars(n->data(), n->data() + n->size(), d);
  if (r.ec == std::errc{}) return d;
  // Stand-ins only hold magnitudes too large for a double.
  const double max = std::numeric_limits<double>::max();
  return n->front() == '-' ? -max : max;
}

}  // namespace common::json
