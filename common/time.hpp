#pragma once

#include <cstdint>

namespace common {

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::int64_t unix_now();

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

// A date and time of day in UTC.
struct CivilTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  bool operator==(const CivilTime&) const = default;
};

bool is_leap_year(std::int64_t year);

// Days from 1970-01-01 to the date. `month` must be 1 to 12; a day past the month's end counts
// on into the next month, so callers that must refuse such dates check them first.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Seconds since the epoch of a UTC date and time, and back (negative seconds are before 1970).
std::int64_t unix_from_civil(const CivilTime& t);
CivilTime civil_from_unix(std::int64_t unix_secs);

}  // namespace common
