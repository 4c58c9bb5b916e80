/*
 * Formats UNIX seconds as local or UTC text, renders coarse "ago" ages, and parses RFC 3339 stamps
 * back to UTC seconds. Local text goes through to_local, whose LocalTime carries the wall-clock
 * fields plus the zone offset in seconds; date_time prints those fields and two pads the offset
 * parts. Parsing never consults the local zone: days_from_civil turns the date into a day count
 * and the stamp's own offset is subtracted.
 */
#include "common/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace vurn::common {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last, then split into 400-year eras of
  // 146097 days. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string two(int v) {
  char buf[8];
  // Pads to two digits with a leading zero; a value of 100 or more prints in full.
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string date_time(const LocalTime& t, char sep) {
  char buf[64];
  // sep picks "T" or a space between date and time; the year prints with at least four digits.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, sep,
                t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // No caller has a better answer for a clock before 1970 than the epoch.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

const char* zone_tag(long offset_secs) {
  // Only these two exact offsets get their own tag; every other offset gets "PT".
  if (offset_secs == -28800) return "PST";
  if (offset_secs == -25200) return "PDT";
  return "PT";
}

std::string local_timestamp_at(std::int64_t epoch) {
  const LocalTime t = to_local(epoch);
  return date_time(t, ' ') + " " + zone_tag(t.offset_secs);
}

std::string local_timestamp() { return local_timestamp_at(now_secs()); }

std::string local_iso_offset(std::int64_t epoch) {
  const LocalTime t = to_local(epoch);
  // Example: an offset of -12600 gives off 12600, sign '-', hours 3 and minutes 30, so the text
  // ends in "-03:30".
  const long off = t.offset_secs < 0 ? -t.offset_secs : t.offset_secs;
  const char sign = t.offset_secs < 0 ? '-' : '+';
  return date_time(t, 'T') + sign + two(static_cast<int>(off / 3600)) + ":" +
         two(static_cast<int>((off % 3600) / 60));
}

std::string utc_iso(std::int64_t epoch) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{epoch}};
  // floor rounds toward earlier days, so an epoch of -1 lands on the day before 1970-01-01 at
  // 23:59:59 instead of giving a negative clock.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  // The offset field is 0 and unused here; only the date and time fields are printed.
  LocalTime t{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
              int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
              0};
  return date_time(t, 'T') + "Z";
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta;
  // On overflow a very negative then gives the largest delta, and a very positive one gives the
  // minimum, which the next line clamps to 0.
  if (__builtin_sub_overflow(now, then, &delta)) {
    delta = then < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  if (delta < 0) delta = 0;
  struct Row {
    std::int64_t below, divisor;
    const char* unit;
  };
  // Each row applies while delta is below its limit and divides by its unit size. Trace: delta 90
  // misses the seconds row, is below 3600 and prints 90/60 = "1m ago"; delta 700000 prints
  // 700000/604800 = "1w ago".
  static constexpr Row rows[] = {{60, 1, "s"},           {3600, 60, "m"},
                                 {86400, 3600, "h"},     {604800, 86400, "d"},
                                 {2592000, 604800, "w"}, {31536000, 2592000, "mo"}};
  for (const Row& r : rows) {
    if (delta < r.below) return std::to_string(delta / r.divisor) + r.unit + " ago";
  }
  return std::to_string(delta / 31536000) + "y ago";
}

std::optional<std::int64_t> parse_rfc3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int consumed = 0;
  // %n is stored only when every field converted, and demanding 19 characters rejects short fields
  // such as a one-digit month that %2d would accept; the separator may be T, t or a space.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // A second of 60 is let through and simply adds into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  // A stamp must carry a zone: ending after the time or the fraction fails. Fraction digits are
  // skipped, never added.
  if (i >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om, n = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5 || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Example: +01:00 gives 3600, which is subtracted, so the epoch day at 01:00:00+01:00 parses
    // to 0.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole stamp invalid.
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

}  // namespace vurn::common
