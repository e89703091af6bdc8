/*
 * Reads the clock and converts between calendar dates and counts of days or seconds since
 * 1970-01-01, in integer arithmetic. The conversions with a time of day handle the seconds within
 * a day and leave the date to the day-count pair. That pair shares one layout of 146097-day eras,
 * so for real dates each direction undoes the other.
 */
#include "common/time.hpp"

#include <chrono>

namespace common {

std::int64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The day-count conversions count in 400-year eras starting on 1 March, so leap days fall at
// the end of each counted year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t m = month;
  const std::int64_t y = year - (m <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy =
      (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On an era's last day, 146096, they
  // give 145999 / 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<unsigned>(m),
                   static_cast<unsigned>(d)};
}

std::int64_t unix_from_civil(const CivilTime& t) {
  return days_from_civil(t.date.year, t.date.month, t.date.day) * 86400 +
         static_cast<std::int64_t>(t.hour) * 3600 + static_cast<std::int64_t>(t.minute) * 60 +
         static_cast<std::int64_t>(t.second);
}

CivilTime civil_from_unix(std::int64_t unix_secs) {
  // Rounds down before 1970 too, keeping secs_of_day in 0 to 86399: -1 gives day -1 and 23:59:59.
  const std::int64_t days = unix_secs >= 0 ? unix_secs / 86400 : (unix_secs - 86399) / 86400;
  const std::int64_t secs_of_day = unix_secs - days * 86400;
  return CivilTime{civil_from_days(days), static_cast<unsigned>(secs_of_day / 3600),
                   static_cast<unsigned>(secs_of_day / 60 % 60),
                   static_cast<unsigned>(secs_of_day % 60)};
}

}  // namespace common
