/*
 * Checks filter parsing and level lookup directly on Filter values, without installing a filter or
 * making a logger.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace common::log {
namespace {

TEST(LogFilter, DirectivesCoverModulePathsBeneathThem) {
  // `a::b` stands before the shorter `a`, so a lookup that let the last match win would give info
  // for "a::b" instead of debug.
  const Filter f = Filter::parse("warn,a::b=debug,a=info,bad=nonsense,=info, c = trace ");
  EXPECT_EQ(f.default_level(), Level::warn);
  EXPECT_EQ(f.level_for("a"), Level::info);
  EXPECT_EQ(f.level_for("a::x"), Level::info);
  EXPECT_EQ(f.level_for("a::b"), Level::debug);
  EXPECT_EQ(f.level_for("a::b::c"), Level::debug);
  EXPECT_EQ(f.level_for("a::bc"), Level::info);  // not beneath a::b
  EXPECT_EQ(f.level_for("ab"), Level::warn);     // not beneath a
  EXPECT_EQ(f.level_for("c"), Level::trace);
  EXPECT_EQ(f.level_for("bad"), Level::warn);
  EXPECT_EQ(f.level_for("zzz"), Level::warn);
}

TEST(LogFilter, NoValidDirectiveMeansErrorEverywhere) {
  // In "x=loud,," the level is unknown and the other pieces are empty, so nothing replaces the
  // initial error level.
  for (std::string_view spec : {"", "   ", "loud", "x=loud,,", "="}) {
    const Filter f = Filter::parse(spec);
    EXPECT_EQ(f.default_level(), Level::err) << spec;
    EXPECT_EQ(f.level_for("x"), Level::err) << spec;
  }
}

TEST(LogFilter, FixedDirectiveReplacesOnlyTheExactTarget) {
  Filter f = Filter::parse("host=off,host::store=debug");
  f.set("host", Level::info);
  EXPECT_EQ(f.level_for("host"), Level::info);
  // It follows the replaced `host` directive, while "host::store" keeps debug through its longer
  // match.
  EXPECT_EQ(f.level_for("host::other"), Level::info);
  EXPECT_EQ(f.level_for("host::store"), Level::debug);
  EXPECT_EQ(f.level_for("larch_mcp"), Level::err);
}

}  // namespace
}  // namespace common::log
