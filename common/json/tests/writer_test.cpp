#include "common/json/writer.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"

namespace common::json {
namespace {

TEST(Writer, CompactAndPrettyLayouts) {
  for (Style style : {Style::Compact, Style::Pretty}) {
    Writer w(style);
    w.begin_object();
    w.key("a").integer(1);
    w.key("list").begin_array().integer(-2).string("x").null().end_array();
    w.key("empty_o").begin_object().end_object();
    w.key("empty_a").begin_array().end_array();
    w.key("nested").begin_object().key("t").boolean(true).key("f").boolean(false).end_object();
    w.key("raw").raw(R"({"k":[1,2]})");
    w.end_object();
    if (style == Style::Compact) {
      EXPECT_EQ(w.str(), R"({"a":1,"list":[-2,"x",null],"empty_o":{},"empty_a":[],)"
                         R"("nested":{"t":true,"f":false},"raw":{"k":[1,2]}})");
    } else {
      EXPECT_EQ(w.str(),
                "{\n"
                "  \"a\": 1,\n"
                "  \"list\": [\n"
                "    -2,\n"
                "    \"x\",\n"
                "    null\n"
                "  ],\n"
                "  \"empty_o\": {},\n"
                "  \"empty_a\": [],\n"
                "  \"nested\": {\n"
                "    \"t\": true,\n"
                "    \"f\": false\n"
                "  },\n"
                "  \"raw\": {\"k\":[1,2]}\n"
                "}");
    }
  }
}

// Indentation is stored in blocks of spaces and commas follow the innermost container's state:
// deep nesting and values after a closed container must still come out exactly.
TEST(Writer, DeepNestingIndentsAndSeparatesExactly) {
  for (const int depth : {1, 7, 8, 9, 40, 70}) {
    Writer w(Style::Pretty);
    std::string expected;
    const auto indent = [](int level) { return "\n" + std::string(2 * level, ' '); };
    for (int i = 0; i < depth; ++i) {
      w.begin_array().integer(i);
      expected += (i == 0 ? "" : "," + indent(i)) + "[" + indent(i + 1) + std::to_string(i);
    }
    for (int i = depth; i-- > 0;) {
      w.end_array();
      expected += indent(i) + "]";
      if (i > 0) {
        w.string("after");
        expected += "," + indent(i) + "\"after\"";
      }
    }
    EXPECT_EQ(w.str(), expected) << "depth " << depth;
  }
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Escaping skips clean text sixteen and eight bytes at a time; a special byte must be found
// wherever it falls relative to those blocks, also next to bytes above 0x7F.
TEST(Writer, EscapesAtEveryBlockPosition) {
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == 0x1F) {
        out += "\\u001f";
      } else if (c == 0) {
        out += "\\u0000";
      } else {
        out.push_back(ch);
      }
    }
    return out + "\"";
  };
  for (const char special : {'"', '\\', '\n', '\x1F', '\0'}) {
    for (std::size_t len = 1; len <= 40; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        for (const char filler : {'a', '\xE9', ' ', '\x7F'}) {
          std::string s(len, filler);
          s[pos] = special;
          if (pos + 3 < len) s[pos + 3] = special;
          std::string out;
          append_quoted(out, s);
          ASSERT_EQ(out, reference(s)) << "len " << len << " pos " << pos;
        }
      }
    }
  }
}

// A PrettyEscaped writer holds exactly the Pretty text as a JSON string holds it: read back as
// a string, it is the Pretty text byte for byte, and written by `escaped_string` it is the
// answer a second pass of escaping would have made. Every kind of value is written, and strings
// with specials at every position of the sixteen- and eight-byte blocks.
TEST(Writer, PrettyEscapedIsThePrettyTextEscapedOnce) {
  std::vector<std::string> strings = {
      "",
      "plain",
      "q\"b\\",
      "\b\f\n\r\t",
      std::string("\x00\x1f\x7f", 3),
      "\xC3\xA9\xE2\x80\xA8 \\u00e9 \\\"",
  };
  for (const char special : {'"', '\\', '\n', '\x1F'}) {
    for (std::size_t len = 1; len <= 34; ++len) {
      for (std::size_t pos = 0; pos < len; pos += 3) {
        std::string s(len, 'a');
        s[pos] = special;
        strings.push_back(std::move(s));
      }
    }
  }
  const auto write = [&](Writer& w) {
    w.begin_object();
    w.plain_key("n").integer(-12).plain_key("f").f64(0.25).plain_key("b").boolean(true);
    w.key("odd \"key\"\n").null();
    w.plain_key("empty").begin_array().end_array();
    w.plain_key("raw").raw(R"({"k":["a\"b\\c\n",1]})");
    w.plain_key("strings").begin_array();
    for (const auto& s : strings) w.string(s);
    w.end_array();
    w.plain_key("deep").begin_object().plain_key("x").begin_array().string("y\"");
    w.end_array().end_object();
    w.end_object();
  };
  Writer pretty(Style::Pretty);
  write(pretty);
  Writer escaped(Style::PrettyEscaped);
  write(escaped);

  const std::string held = "\"" + std::string(escaped.str()) + "\"";
  auto doc = Document::parse(held);
  ASSERT_TRUE(doc.has_value());
  std::string_view read;
  ASSERT_EQ(doc->root().get_string().get(read), simdjson::SUCCESS);
  EXPECT_EQ(read, pretty.str());

  Writer twice, once;
  twice.begin_array().string(pretty.str()).end_array();
  once.begin_array().escaped_string(escaped.str()).end_array();
  EXPECT_EQ(once.str(), twice.str());
}

TEST(Writer, FloatsShortestRoundTripWithPointZero) {
  struct Case {
    float v;
    std::string_view text;
  } cases[] = {
      {1.0f, "1.0"},           {0.5f, "0.5"},
      {0.25f, "0.25"},         {0.1f, "0.1"},
      {-2.0f, "-2.0"},         {0.0f, "0.0"},
      {-0.0f, "-0.0"},         {123456.0f, "123456.0"},
      {0.001234f, "0.001234"}, {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},     {1e20f, "1e20"},
      {1.25e15f, "1.25e15"},   {3.4028235e38f, "3.4028235e38"},
      {0.3f, "0.3"},           {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f32(out, c.v);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.v) << out;
  }
  std::string nan;
  append_f32(nan, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan, "null");
  std::string d;
  append_f64(d, 0.1);
  EXPECT_EQ(d, "0.1");
}

}  // namespace
}  // namespace common::json
