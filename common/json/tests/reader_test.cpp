/*
 * Checks what the JSON reader makes of numbers too large for 64 bits or for a double, and of
 * escaped lone surrogates, in decoded records and in parsed documents. The number cases run a
 * table through decode into one record type, encode the result, compare it with text built by a
 * helper, and decode that text again to show nothing drifts. Failing input is judged by its error
 * message. The tests share no state, so they can run in any order.
 */
#include "common/json/reader.hpp"

#include <gtest/gtest.h>

#include "common/json/codec.hpp"

namespace common::json {
namespace {

// Has one field for each way a number can be taken: unsigned, signed, float, double, as raw JSON,
// or refused by a string. The order in json_fields is the order of the encoded keys, so the
// defaults in encoded() must follow it.
struct Wide {
  std::string text;
  std::uint64_t count = 0;
  std::int64_t offset = 0;
  float weight = 0.0f;
  double ratio = 0.0;
  RawJson raw;
  // Lets the round-trip check compare whole records.
  bool operator==(const Wide&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{field("text", &Wide::text),     field("count", &Wide::count),
                      field("offset", &Wide::offset), field("weight", &Wide::weight),
                      field("ratio", &Wide::ratio),   field("raw", &Wide::raw)};
  }
};

// The stand-in marker is made of noncharacters U+FDD0..U+FDEF; none may reach the output.
bool has_noncharacter(std::string_view s) {
  // Adding to i rather than subtracting from size() keeps texts shorter than three bytes from
  // wrapping around.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    const auto third = static_cast<unsigned char>(s[i + 2]);
    // U+FDD0..U+FDEF are the UTF-8 bytes EF B7 90 to EF B7 AF. The third byte is compared as
    // unsigned because plain char may be signed.
    if (s[i] == '\xEF' && s[i + 1] == '\xB7' && third >= 0x90 && third <= 0xAF) return true;
  }
  return false;
}

// Builds the compact text expected for a Wide. For example, "count=7" gives
// {"text":"","count":7,"offset":0,"weight":0.0,"ratio":0.0,"raw":null}. Values are pasted in as
// they are, so strings need their own quotes and no value may contain a '|'.
std::string encoded(std::string_view fields) {
  const std::string defaults[][2] = {{"text", R"("")"}, {"count", "0"},   {"offset", "0"},
                                     {"weight", "0.0"}, {"ratio", "0.0"}, {"raw", "null"}};
  // `fields` overrides some defaults, given as `key=value` pairs separated by `|`.
  std::string out = "{";
  for (const auto& [key, value] : defaults) {
    std::string v = value;
    const std::string tag = key + "=";
    for (std::size_t at = 0; at < fields.size();) {
      // The last pair has no '|' after it: find returns npos, which is cut to the size, and end +
      // 1 then ends the loop. Empty `fields` never enters it.
      const std::size_t end = std::min(fields.find('|', at), fields.size());
      const std::string_view part = fields.substr(at, end - at);
      // The tag includes '=', so a key can't match a longer one. If a key is given twice, the
      // later pair wins.
      if (part.starts_with(tag)) v = std::string(part.substr(tag.size()));
      at = end + 1;
    }
    // A size above 1 means a field already follows the opening brace.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + v;
  }
  return out + "}";
}

// The same number can end differently by target: 1e39 exceeds a float, so weight becomes
// 3.4028235e38, while ratio keeps 1e39. Integer fields tell two failures apart: digits alone are
// out of range, but an exponent makes the number fractional, even in 1e400. A raw value too small
// for a double comes out as -0.0, not as its own text.
TEST(WideNumbers, ReadAsNumbersWhereverTheyStand) {
  struct Case {
    std::string_view json;
    std::string expected;  // the encoded record, or the error message
    bool ok = true;
  } cases[] = {
      // Ignored wherever no field takes them.
      {R"({"unknown":100000000000000000000,"text":"a"})", encoded(R"(text="a")")},
      {R"({"deep":[1e400,-1e400,{"k":-100000000000000000000}],"count":7})", encoded("count=7")},
      {R"({"count":1,"later":[18446744073709551616]})", encoded("count=1")},
      // Carried values keep the number's own text.
      {R"({"raw":[100000000000000000000,-1e400,1.5E+999,{"k":18446744073709551616},2.5]})",
       encoded("raw=[100000000000000000000,-1e400,1.5E+999,{\"k\":18446744073709551616},2.5]")},
      {R"({"raw":-0.00000000000000000000000000000000000001e-400})", encoded("raw=-0.0")},
      // Float fields read the nearest value; beyond the type's range, its largest finite one.
      {R"({"weight":100000000000000000000,"ratio":100000000000000000000})",
       encoded("weight=1e20|ratio=1e20")},
      {R"({"weight":1e400,"ratio":1e400})",
       encoded("weight=3.4028235e38|ratio=1.7976931348623157e308")},
      {R"({"weight":-1e400,"ratio":-0.001e99999})",
       encoded("weight=-3.4028235e38|ratio=-1.7976931348623157e308")},
      {R"({"weight":1e39,"ratio":1e39})", encoded("weight=3.4028235e38|ratio=1e39")},
      // Integer fields name the number as a range error.
      {R"({"count":18446744073709551616})", "count: 18446744073709551616 is out of range for u64",
       false},
      {R"({"count":-100000000000000000000})",
       "count: -100000000000000000000 is out of range for u64", false},
      {R"({"offset":-9223372036854775809})", "offset: -9223372036854775809 is out of range for i64",
       false},
      {R"({"offset":100000000000000000000})",
       "offset: 100000000000000000000 is out of range for i64", false},
      {R"({"count":1e400})", "count: expected u64, found a fractional number", false},
      {R"({"offset":-1e400})", "offset: expected i64, found a fractional number", false},
      // Other kinds name the number's JSON type.
      {R"({"text":100000000000000000000})", "text: expected string, found integer", false},
      {R"({"text":1e400})", "text: expected string, found number", false},
      {R"(100000000000000000000)", "expected object, found integer", false},
      {R"({"raw":1,"text":"x","weight":[1e400]})", "weight: expected number, found array", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    const auto r = decode<Wide>(c.json);
    if (!c.ok) {
      // The streamed encode(*r) is evaluated only if the assertion fails, which is when r does
      // hold a record.
      ASSERT_FALSE(r) << encode(*r);
      EXPECT_EQ(r.error().message(), c.expected);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const std::string text = encode(*r);
    EXPECT_EQ(text, c.expected);
    EXPECT_FALSE(has_noncharacter(text));
    // Clamped values must be stable too: 1e400 was written as 1.7976931348623157e308, which reads
    // back as the same double.
    EXPECT_EQ(decode<Wide>(text), r) << "round trip changed the value";
  }
}

// The rewrite must see strings as strings: numbers and escapes inside them stay as they are.
TEST(WideNumbers, TextInsideStringsIsLeftAlone) {
  const auto r = decode<Wide>(R"({"text":"say \"1e400\" \\u0031 \\ud800","raw":[1e400]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, R"(say "1e400" \u0031 \ud800)");
  EXPECT_EQ(r->raw.text, "[1e400]");

  // A genuine string of noncharacters and digits is a string, whichever path reads it.
  std::string look_alike;
  for (int i = 0; i < 12; ++i) look_alike += "\xEF\xB7\x90";
  look_alike += "1";
  // The first tail leaves a document without large numbers; the second adds one, so the same
  // string is read in both situations.
  for (const std::string tail : {"", R"(,"raw":1e400)"}) {
    const auto s = decode<Wide>(R"({"text":")" + look_alike + "\"" + tail + "}");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->text, look_alike);
  }
}

TEST(WideNumbers, DocumentsAndElements) {
  auto doc = Document::parse(R"({"big":-100000000000000000000,"huge":1E400,"s":"x"})");
  ASSERT_TRUE(doc) << doc.error().message();
  const Element root = doc->root();
  EXPECT_EQ(minified(root), R"({"big":-100000000000000000000,"huge":1E400,"s":"x"})");
  // The spelling decides the type: digits alone are an integer whatever their size, while an
  // exponent makes a number.
  EXPECT_EQ(type_name(root["big"].value()), "integer");
  EXPECT_EQ(type_name(root["huge"].value()), "number");
  EXPECT_EQ(type_name(root["s"].value()), "string");
  EXPECT_EQ(wide_number(root["big"].value()), "-100000000000000000000");
  EXPECT_EQ(wide_number(root["s"].value()), std::nullopt);
  EXPECT_EQ(read_number(root["big"].value()), -1e20);
  EXPECT_EQ(read_number(root["huge"].value()), std::numeric_limits<double>::max());
  EXPECT_FALSE(read_string(root["big"].value()));
  // The limit and the type name in the message both come from the caller. No field name precedes
  // the message here, unlike errors from decoding a record.
  EXPECT_EQ(read_unsigned(root["big"].value(), 255, "u8").error().message(),
            "-100000000000000000000 is out of range for u8");
}

TEST(WideNumbers, TextThatIsStillInvalidFailsWithItsOwnError) {
  // Most of these pair a large number with a separate syntax error, such as an unclosed array, a
  // trailing comma or a leading zero, so accepting the number must not hide the error. The others
  // break off a string or an escape.
  for (const std::string_view bad :
       {R"([1e400)", R"({"a":1e400,})", R"([1e400 2])", R"([01, 1e400])", R"([-, 1e400])",
        R"([1e400, 1.e5])", R"({"a":"\ud800)", R"({"a":"\u12"})", R"({"a":"\x"})",
        R"([100000000000000000000] x)"}) {
    SCOPED_TRACE(std::string(bad));
    const auto r = Document::parse(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

// An escaped lone surrogate reads as U+FFFD; a proper pair stays the character it encodes.
TEST(LoneSurrogates, ReadAsReplacementCharacter) {
  const struct {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {R"({"text":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"text":"a\udc00b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"text":"\uD800x"})", "\xEF\xBF\xBDx"},
      {R"({"text":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"text":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"text":"\ud83d\ude00\udbff"})", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"({"text":"\\ud800\ud800"})", "\\ud800\xEF\xBF\xBD"},
      {R"({"unknown":"\ud800","text":"kept"})", "kept"},
      {R"({"\udfff":1,"text":"key"})", "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    const auto r = decode<Wide>(c.json);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.text);
  }
}

}  // namespace
}  // namespace common::json
