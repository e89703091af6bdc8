// Decodes arbitrary bytes into a record that uses every codec feature; whatever decodes must
// encode and decode again to the same value, and whatever parses must minify as simdjson does
// (or, where simdjson alone refuses it, to text that minifies to itself).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/codec.hpp"

namespace {

using common::json::field;

struct Leaf {
  std::uint8_t family = 0;
  std::optional<std::uint64_t> ms;
  bool operator==(const Leaf&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("family", &Leaf::family), field("ms", &Leaf::ms)};
  }
};

struct Record {
  std::string id;
  std::string text;
  std::vector<std::uint8_t> families;
  std::uint32_t mask = 0;
  std::int64_t signed_value = 0;
  bool flag = false;
  std::optional<std::uint32_t> cap;
  Leaf leaf;
  std::vector<Leaf> leaves;
  common::json::RawJson raw;
  bool operator==(const Record&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Record::id).mandatory(),
                      field("text", &Record::text).null_reads_default(),
                      field("families", &Record::families),
                      field("mask", &Record::mask),
                      field("signed", &Record::signed_value),
                      field("flag", &Record::flag),
                      field("cap", &Record::cap).omit_if_absent(),
                      field("leaf", &Record::leaf),
                      field("leaves", &Record::leaves),
                      field("raw", &Record::raw)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any JSON at all is minified exactly as simdjson's own minifier would; JSON that simdjson
  // cannot hold itself (numbers beyond its range) minifies to text that reads back the same.
  if (const auto doc = common::json::Document::parse(text)) {
    const std::string mine = common::json::minified(doc->root());
    simdjson::dom::parser own;
    simdjson::dom::element root;
    if (own.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
      if (mine != simdjson::minify(root)) std::abort();
    } else {
      const auto again = common::json::Document::parse(mine);
      if (!again || common::json::minified(again->root()) != mine) std::abort();
    }
  }
  const auto decoded = common::json::decode<Record>(text);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  for (auto style : {common::json::Style::Compact, common::json::Style::Pretty}) {
    const std::string again = common::json::encode(*decoded, style);
    const auto redecoded = common::json::decode<Record>(again);
    if (!redecoded || !(*redecoded == *decoded)) std::abort();
  }
  return 0;
}
