/*
 * Turns UNIX seconds into the system's date texts and back. Every date and time text is built from
 * a broken-down time given by to_utc or the platform's to_local, then laid out by date_time.
 * parse_rfc3339 runs the other way through days_from_civil, and relative_time works on raw seconds
 * alone.
 */
#include "store/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "util/clock.h"

namespace vurn::common {

// Counts days in 400-year eras of 146097 days, with each year starting in March so that the leap
// day falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to floor into the earlier
  // era: year -1 gives (-400)/400 = era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12 to index the table; parse_rfc3339 checks the month before calling.
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string date_time(const LocalTime& t, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, sep,
                t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

const char* zone_tag(long offset_secs) {
  if (offset_secs == -28800) return "PST";
  if (offset_secs == -25200) return "PDT";
  return "PT";
}

std::string local_timestamp_at(std::int64_t epoch) {
  const LocalTime t = to_local(epoch);
  return date_time(t, ' ') + " " + zone_tag(t.offset_secs);
}

std::string local_timestamp() { return local_timestamp_at(util::now_secs()); }

std::string local_iso_offset(std::int64_t epoch) {
  const LocalTime t = to_local(epoch);
  // The sign is written apart and the magnitude is split into hours and minutes, so -25200 gives
  // "-07:00" and 19800 gives "+05:30".
  const long off = t.offset_secs < 0 ? -t.offset_secs : t.offset_secs;
  const char sign = t.offset_secs < 0 ? '-' : '+';
  return date_time(t, 'T') + sign + two(static_cast<int>(off / 3600)) + ":" +
         two(static_cast<int>((off % 3600) / 60));
}

std::string utc_iso(std::int64_t epoch) { return date_time(to_utc(epoch), 'T') + "Z"; }

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta;
  // A difference outside int64 is clamped in the direction it overflowed: with a negative then the
  // age is huge, otherwise it was below the minimum and the next line makes it 0, as for any
  // future instant.
  if (__builtin_sub_overflow(now, then, &delta)) {
    delta = then < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  if (delta < 0) delta = 0;
  struct Row {
    std::int64_t below, divisor;
    const char* unit;
  };
  // Each row applies while the age is under its bound and divides by its unit: 90 is not under 60
  // but is under 3600, so it gives 90/60 = "1m ago". A month is 30 days and a year 365.
  static constexpr Row rows[] = {{60, 1, "s"},           {3600, 60, "m"},
                                 {86400, 3600, "h"},     {604800, 86400, "d"},
                                 {2592000, 604800, "w"}, {31536000, 2592000, "mo"}};
  for (const Row& r : rows) {
    if (delta < r.below) return std::to_string(delta / r.divisor) + r.unit + " ago";
  }
  return std::to_string(delta / 31536000) + "y ago";
}

std::optional<std::int64_t> parse_rfc3339(const std::string& text) {
  // date-time = YYYY-MM-DD ("T" / "t" / " ") hh:mm:ss [ "." 1*DIGIT ]
  //             ( "Z" / "z" / ( "+" / "-" ) hh:mm ), every field its exact
  //             number of digits: no blanks, signs or short fields.
  const std::string_view s = text;
  size_t at = 0;
  const auto number = [&](size_t width) -> std::optional<int> {
    // at never passes the end, so this subtraction cannot wrap, and a short tail fails instead of
    // being read past.
    if (s.size() - at < width) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += width;
    return v;
  };
  const auto literal = [&](std::string_view any_of) {
    if (at >= s.size() || any_of.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto y = number(4);
  if (!y || !literal("-")) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !literal("-")) return std::nullopt;
  const auto d = number(2);
  if (!d || !literal("Tt ")) return std::nullopt;
  const auto h = number(2);
  if (!h || !literal(":")) return std::nullopt;
  const auto mi = number(2);
  if (!mi || !literal(":")) return std::nullopt;
  const auto sec = number(2);
  if (!sec) return std::nullopt;
  // Ranges are checked only after all six fields are read. The month test comes first, so
  // days_in_month never indexes out of range. Second 60 is accepted and counts as the next
  // minute's first second.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 ||
      *sec > 60) {
    return std::nullopt;
  }
  if (literal(".")) {
    // Fraction digits are skipped, not kept, and a dot with no digits after it fails.
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  long offset = 0;
  if (!literal("Zz")) {
    if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return std::nullopt;
    const long sign = s[at] == '-' ? -1 : 1;
    ++at;
    const auto oh = number(2);
    if (!oh || !literal(":")) return std::nullopt;
    const auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted at the end, so 10:00:00+02:00 yields 08:00:00 UTC.
    offset = sign * (*oh * 3600L + *om * 60L);
  }
  // Any trailing text, even a line break, fails the parse.
  if (at != s.size()) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  return days * 86400 + *h * 3600 + *mi * 60 + *sec - offset;
}

LocalTime to_utc(std::int64_t epoch) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{epoch}};
  // floor rounds down for negative instants, so -1 is 1969-12-31 23:59:59 and the time of day is
  // never negative.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return {int(ymd.year()),
          int(unsigned(ymd.month())),
          int(unsigned(ymd.day())),
          int(hms.hours().count()),
          int(hms.minutes().count()),
          int(hms.seconds().count()),
          0};
}

}  // namespace vurn::common
