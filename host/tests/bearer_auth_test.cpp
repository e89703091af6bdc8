/*
 * Pins down how a bearer token is read from an Authorization header and how a secret is hashed.
 */
#include "host/accounts/bearer_auth.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace host::bearer_auth {
namespace {

// Blanks around the token are trimmed and those inside it kept. At least one blank must follow the
// scheme, so "Bearertok" and "Bearer: tok" fail.
TEST(ParseBearer, TakesTheTokenAfterTheSchemeInAnyCase) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> token;  // none: "missing Authorization Bearer"
  } cases[] = {
      {"Bearer tok", "tok"},
      {"bearer tok", "tok"},
      {"BEARER tok", "tok"},
      {"bEaReR tok", "tok"},
      {"  Bearer   tok  ", "tok"},
      {"Bearer\ttok", "tok"},
      {"Bearer \t tok \t", "tok"},
      {"Bearer inner blank", "inner blank"},
      {"Bearer a  b\tc", "a  b\tc"},
      {"Bearer\u00a0tok", "tok"},  // no-break space is white space too
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer   ", std::nullopt},
      {"Bearertok", std::nullopt},
      {"Basic dG9rOg==", std::nullopt},
      {"Token tok", std::nullopt},
      {"Bearer: tok", std::nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the table's string, which outlives the call.
    const auto header =
        c.header ? std::optional<std::string_view>(*c.header) : std::optional<std::string_view>();
    const auto parsed = parse_bearer(header);
    const std::string shown = c.header ? "\"" + *c.header + "\"" : "no header";
    if (c.token) {
      // ASSERT, not EXPECT: reading the value of a failed parse on the next line would be
      // undefined.
      ASSERT_TRUE(parsed) << shown;
      EXPECT_EQ(*parsed, *c.token) << shown;
    } else {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error(), "missing Authorization Bearer") << shown;
    }
  }
}

// The digests are 64 lower-case hex digits, so upper-case output would fail too.
TEST(HashSecret, IsTheHexSha256OfTheToken) {
  EXPECT_EQ(hash_secret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(hash_secret(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

}  // namespace
}  // namespace host::bearer_auth
