#include <cstdlib>
#include <ctime>

#include "common/time.h"

namespace vurn::common {
namespace {

// _tzset reads TZ when it is set, but keeps the daylight bias of an earlier
// call that read the system zone instead (0 where that zone has no daylight
// time), so a TZ set later in the process would never move its clock for
// daylight time. A TZ rule carries no bias of its own: it is always one hour.
void load_zone() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') _dstbias = -3600;
  _tzset();
}

}  // namespace

LocalTime to_local(std::int64_t epoch) {
  load_zone();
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
  load_zone();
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
