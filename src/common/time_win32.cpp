#include <ctime>

#include "common/time.h"

namespace vurn::common {

LocalTime to_local(std::int64_t epoch) {
  _tzset();
  const __time64_t t = epoch;
  std::tm tm{};
  _localtime64_s(&tm, &t);
  // The offset is the local wall clock read back as if it were UTC.
  std::tm copy = tm;
  const __time64_t as_utc = _mkgmtime64(&copy);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<long>(as_utc - t)};
}

std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute,
                                       int second) {
  _tzset();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const __time64_t t = _mktime64(&tm);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace vurn::common
