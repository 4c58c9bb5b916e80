/*
 * Maps instants to local time and back through the C library's zone on POSIX systems.
 */
#include <ctime>

#include "store/time.h"

namespace vurn::common {

LocalTime to_local(std::int64_t epoch) {
  ::tzset();  // pick up a TZ changed since the last call
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return to_utc(epoch);
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<long>(tm.tm_gmtoff)};
}

std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute,
                                       int second) {
  ::tzset();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1, mktime decides whether daylight time applies, and out-of-range fields are normalized,
  // so day 32 of January becomes 1 February.
  tm.tm_isdst = -1;
  const std::time_t t = ::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace vurn::common
