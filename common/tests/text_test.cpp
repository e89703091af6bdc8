#include "common/text.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/base64.hpp"

namespace common {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" dev ", "dev"},
      {"\t\n x y \r\n", "x y"},
      {"\xC2\xA0t1\xE3\x80\x80", "t1"},  // no-break space, ideographic space
      {"\xE2\x80\x83 a", "a"},           // em space
      {"a\xC3\xA9", "a\xC3\xA9"},        // a non-space multibyte character stays
      {"\xE9 ", "\xE9"},                 // invalid byte is not trimmed as space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(Base64, DecodesStandardAlphabetOnly) {
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("Zm9v"), "foo");
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf"));
  for (const char* bad : {"Zg=", "Z===", "Zm9v-_", "Zg==Zm9v", "Z=g="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x93\x96 book"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated

  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a" + r + "b");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            r + "x");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x93"), r);
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), r + r);
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);
}

TEST(Utf8, NextCodePointStepsOverCharactersAndIllFormedPrefixes) {
  struct Case {
    std::string text;
    std::vector<std::pair<char32_t, std::size_t>> steps;  // code point, byte offset after it
  };
  const Case cases[] = {
      {"a\xC3\xA9", {{U'a', 1}, {0xE9, 3}}},
      {"\xE2\x80\x83x", {{0x2003, 3}, {U'x', 4}}},
      {"\xF0\x9F\x93\x96", {{0x1F4D6, 4}}},
      {"\xE2\x82", {{0xFFFD, 2}}},                                // truncated: one replacement
      {"\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 2}}},                   // overlong: one per byte
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},  // surrogate
      {"\xFFz", {{0xFFFD, 1}, {U'z', 2}}},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    for (const auto& [cp, after] : c.steps) {
      ASSERT_LT(i, c.text.size());
      EXPECT_EQ(next_code_point(c.text, i), cp) << c.text;
      EXPECT_EQ(i, after) << c.text;
    }
    EXPECT_EQ(i, c.text.size()) << c.text;
  }
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_white_space(0xFFFD));
}

TEST(UnicodeLower, FullLowerCasingWithContext) {
  struct Case {
    const char* why;
    std::string in, out;
  } cases[] = {
      {"ascii", "The Book, 2nd Ed.", "the book, 2nd ed."},
      {"empty", "", ""},
      // Capital sigma ends a word as the final sigma, and stays medial inside one.
      {"greek words", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3.",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82."},
      {"greek lone sigma", "\xCE\xA3", "\xCF\x83"},
      // Dotted capital I becomes two code points: i and the combining dot above.
      {"dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"german umlauts",
       "\xC3\x84RGER \xC3\x96L \xC3\x9C"
       "BER",
       "\xC3\xA4rger \xC3\xB6l \xC3\xBC"
       "ber"},
      {"german capital sharp s",
       "STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e"},
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},
      {"outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      // Bytes that are not UTF-8 are kept as they stand; the letters around them still change.
      {"stray bytes", "A\xFF\xC3(B", "a\xFF\xC3(b"},
      {"encoded surrogate", "\xED\xA0\x80X", "\xED\xA0\x80x"},
      {"overlong", "\xC0\xC1Q", "\xC0\xC1q"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.why;
  // Text of ASCII only is lower-cased without ICU; ICU, made to run by one letter beyond ASCII,
  // must agree on every ASCII character.
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  EXPECT_EQ(unicode_lower(every_ascii + "\xC3\x89"), ascii_lower(every_ascii) + "\xC3\xA9");
  EXPECT_EQ(unicode_lower(every_ascii), ascii_lower(every_ascii));
  // Protocol names stay with the ASCII rule: the Kelvin sign is no 'k' there.
  EXPECT_EQ(ascii_lower("\xE2\x84\xAA"
                        "A"),
            "\xE2\x84\xAA"
            "a");
}

TEST(Hex, EncodeDecodeAndDigitChecks) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(is_hex_digits(std::string(64, 'A'), 64));
  EXPECT_FALSE(is_hex_digits(std::string(63, 'a'), 64));
  EXPECT_FALSE(is_hex_digits(std::string(63, 'a') + "g", 64));
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  // Appended after what the text holds, which stays as it was.
  std::string text = "digest=";
  const std::uint8_t bytes[] = {0x0F, 0xF0, 0x9A};
  append_hex_lower(text, bytes);
  EXPECT_EQ(text, "digest=0ff09a");
  append_hex_lower(text, {});
  EXPECT_EQ(text, "digest=0ff09a");
}

TEST(AsciiIequals, OnlyLettersFold) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"X-AMZ-Date", "x-amz-date", true},
      {"", "", true},
      {"a", "ab", false},
      {"Content-Type", "Content-Typo", false},
      // A fold by the 0x20 bit alone would take '[' for '{' and '@' for '`'.
      {"[", "{", false},
      {"@", "`", false},
      // Letters beyond ASCII do not fold.
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Base64Url, RoundTripsWithoutPadding) {
  struct Case {
    std::string_view raw, enc;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xFB\xFF\xBF", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.raw), c.enc);
    EXPECT_EQ(base64url_decode(c.enc), std::string(c.raw));
  }
  EXPECT_FALSE(base64url_decode("Zg=="));
  EXPECT_FALSE(base64url_decode("Zm+v"));
  EXPECT_FALSE(base64url_decode("Z"));
  EXPECT_FALSE(base64url_decode("Zh"));  // non-zero leftover bits
}

TEST(ParseUnsigned, DigitsWithOptionalPlus) {
  EXPECT_EQ(parse_u32("0"), 0u);
  EXPECT_EQ(parse_u32("+7"), 7u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  for (std::string_view bad : {"", "+", "-1", " 1", "1 ", "1e3", "0x10", "++1"}) {
    EXPECT_FALSE(parse_u64(bad)) << bad;
  }
}

}  // namespace
}  // namespace common
