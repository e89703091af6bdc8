/*
 * Checks how environment readers tell apart unset, empty, blank and non-UTF-8 values, by changing
 * the real process environment and reading it back. The variables are shared by the whole process,
 * so each test sets its own starting state and unsets its variable at the end.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Env, UnsetEmptyNotUnicodeAndBlankAreDistinct) {
  ::unsetenv("LARCH_TEST_ENV");
  EXPECT_EQ(env_raw("LARCH_TEST_ENV").kind, EnvValue::Kind::Unset);
  EXPECT_FALSE(env_var("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", "", 1);
  // Comparing with "" also proves that a value is present, as an empty optional would not equal
  // it.
  EXPECT_EQ(env_var("LARCH_TEST_ENV"), "");
  EXPECT_FALSE(env_nonblank("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", " \t ", 1);
  EXPECT_EQ(env_var("LARCH_TEST_ENV"), " \t ");
  EXPECT_FALSE(env_nonblank("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", " v ", 1);
  EXPECT_EQ(env_nonblank("LARCH_TEST_ENV"), "v");

  ::setenv("LARCH_TEST_ENV", "bad\xFF", 1);
  // The byte 0xFF never occurs in UTF-8, so the raw read reports it while the other readers treat
  // the variable as absent.
  EXPECT_EQ(env_raw("LARCH_TEST_ENV").kind, EnvValue::Kind::NotUnicode);
  EXPECT_FALSE(env_var("LARCH_TEST_ENV"));
  EXPECT_FALSE(EnvSnapshot::capture().get("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", "x=y", 1);
  // A value holding '=' must survive whole.
  EXPECT_EQ(EnvSnapshot::capture().get("LARCH_TEST_ENV"), "x=y");
  ::unsetenv("LARCH_TEST_ENV");
}

TEST(Env, TenantIdIsAbsentWhenUnsetEmptyOrNotUnicodeAndVerbatimOtherwise) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> tenant;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {"bad\xFF", std::nullopt},
      {"  t 1 ", "  t 1 "},    {" ", " "},         {"acme/e2e", "acme/e2e"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TENANT_ID", c.value, 1);
    } else {
      ::unsetenv("TENANT_ID");
    }
    EXPECT_EQ(tenant_id_env(), c.tenant) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TENANT_ID");
}

}  // namespace
}  // namespace common
