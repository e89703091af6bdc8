#include "common/time.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

struct CivilCase {
  std::int64_t unix_secs;
  CivilTime time;
};

// Known instants, checked against `date -u -d @N`.
const CivilCase kCases[] = {
    {0, {{1970, 1, 1}, 0, 0, 0}},
    {-1, {{1969, 12, 31}, 23, 59, 59}},
    {-86400, {{1969, 12, 31}, 0, 0, 0}},
    {951782400, {{2000, 2, 29}, 0, 0, 0}},  // leap day of a year divisible by 400
    {951868800, {{2000, 3, 1}, 0, 0, 0}},
    {1709164800, {{2024, 2, 29}, 0, 0, 0}},
    {1735689599, {{2024, 12, 31}, 23, 59, 59}},
    {4107542400, {{2100, 3, 1}, 0, 0, 0}},  // 2100 has no 29 February
    {253402300799, {{9999, 12, 31}, 23, 59, 59}},
    {-2208988800, {{1900, 1, 1}, 0, 0, 0}},
    {-62135596800, {{1, 1, 1}, 0, 0, 0}},
};

TEST(CivilTime, ConvertsBothWaysOnKnownInstants) {
  for (const auto& c : kCases) {
    EXPECT_EQ(civil_from_unix(c.unix_secs), c.time) << c.unix_secs;
    EXPECT_EQ(unix_from_civil(c.time), c.unix_secs) << c.unix_secs;
  }
}

TEST(CivilTime, DaysRoundTripOverFourCenturies) {
  // Every day of a whole 400-year cycle and the days around the epoch.
  for (std::int64_t days = -146097 - 800; days <= 146097; ++days) {
    const CivilDate d = civil_from_days(days);
    ASSERT_GE(d.month, 1u);
    ASSERT_LE(d.month, 12u);
    ASSERT_GE(d.day, 1u);
    ASSERT_LE(d.day, 31u);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days) << d.year << "-" << d.month;
  }
}

TEST(CivilTime, LeapYears) {
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2026));
  // The day count agrees: a leap year has 366 days.
  for (std::int64_t y = 1890; y < 2110; ++y)
    EXPECT_EQ(days_from_civil(y + 1, 1, 1) - days_from_civil(y, 1, 1), is_leap_year(y) ? 366 : 365);
}

TEST(CivilTime, DayPastMonthEndRunsIntoNextMonth) {
  EXPECT_EQ(days_from_civil(2026, 2, 30), days_from_civil(2026, 3, 2));
  EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));
  EXPECT_EQ(days_from_civil(2025, 12, 32), days_from_civil(2026, 1, 1));
}

}  // namespace
}  // namespace common
