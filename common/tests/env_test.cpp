#include "common/env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Env, UnsetEmptyNotUnicodeAndBlankAreDistinct) {
  ::unsetenv("LARCH_TEST_ENV");
  EXPECT_EQ(env_raw("LARCH_TEST_ENV").kind, EnvValue::Kind::Unset);
  EXPECT_FALSE(env_var("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", "", 1);
  EXPECT_EQ(env_var("LARCH_TEST_ENV"), "");
  EXPECT_FALSE(env_nonblank("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", " \t ", 1);
  EXPECT_EQ(env_var("LARCH_TEST_ENV"), " \t ");
  EXPECT_FALSE(env_nonblank("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", " v ", 1);
  EXPECT_EQ(env_nonblank("LARCH_TEST_ENV"), "v");

  ::setenv("LARCH_TEST_ENV", "bad\xFF", 1);
  EXPECT_EQ(env_raw("LARCH_TEST_ENV").kind, EnvValue::Kind::NotUnicode);
  EXPECT_FALSE(env_var("LARCH_TEST_ENV"));
  EXPECT_FALSE(EnvSnapshot::capture().get("LARCH_TEST_ENV"));

  ::setenv("LARCH_TEST_ENV", "x=y", 1);
  EXPECT_EQ(EnvSnapshot::capture().get("LARCH_TEST_ENV"), "x=y");
  ::unsetenv("LARCH_TEST_ENV");
}

}  // namespace
}  // namespace common
