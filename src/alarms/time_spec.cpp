#include "alarms/time_spec.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>

#include "alarms/local_time.h"
#include "store/time.h"
#include "util/clock.h"

namespace vurn::alarms {
namespace {

std::string out_of_range(std::string_view spec) {
  return "time spec '" + std::string(spec) + "' is out of range";
}

// A signed 64-bit decimal: an optional "+" or "-", then digits and nothing else.
std::optional<std::int64_t> read_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the smallest value still fits.
  const std::string text = (negative ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> offset_of(std::int64_t hours, std::int64_t minutes) {
  std::int64_t h, m, sum;
  if (__builtin_mul_overflow(hours, 3600, &h) || __builtin_mul_overflow(minutes, 60, &m) ||
      __builtin_add_overflow(h, m, &sum)) {
    return std::nullopt;
  }
  return sum;
}

std::string iso_hint(std::string_view spec) {
  return "unrecognized time spec '" + std::string(spec) +
         "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

struct Fields {
  int year, month, day, hour, minute, second;
  char separator;
};

// The leading "YYYY-MM-DD?HH:MM:SS" of a spec, every field in its range (no
// February 30th, no hour 24; a second of 60 is a leap second, which is read
// as the next second); nothing when it is not there.
std::optional<Fields> date_time_prefix(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
             sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || static_cast<unsigned>(*d) > days_in_month(*y, *mo) ||
      *h > 23 || *mi > 59 || *sec > 60) {
    return std::nullopt;
  }
  return Fields{*y, *mo, *d, *h, *mi, *sec, s[10]};
}

// The one instant whose local wall clock reads `f`, when there is exactly one.
std::expected<std::int64_t, std::string> resolve_local(const Fields& f, std::string_view spec) {
  const std::int64_t wall = common::days_from_civil(f.year, static_cast<unsigned>(f.month),
                                                    static_cast<unsigned>(f.day)) *
                                86400 +
                            f.hour * 3600 + f.minute * 60 + f.second;
  // Every offset the zone uses within a day and a bit on either side; an
  // instant is a reading of the wall clock when its own offset leads back to it.
  std::set<long> offsets;
  for (int k = -9; k <= 9; ++k) {
    if (const auto t = checked_local(wall + k * 10800)) offsets.insert(t->offset_secs);
  }
  // Before the clock's first instant no zone offset can be had, but the
  // time lies in the past all the same: taken at the zone's first offset, it
  // meets the past-time refusal rather than an out-of-range one.
  if (wall < 2 * 86400) {
    if (const auto first = checked_local(0); first && wall - first->offset_secs < 0)
      return wall - first->offset_secs;
  }
  std::set<std::int64_t> instants;
  bool beyond = offsets.empty();
  for (const long o : offsets) {
    const std::int64_t t = wall - o;
    const auto local = checked_local(t);
    if (!local) {
      beyond = true;
    } else if (local->offset_secs == o) {
      instants.insert(t);
    }
  }
  if (instants.size() == 1) return *instants.begin();
  if (instants.empty() && beyond) return std::unexpected(out_of_range(spec));
  return std::unexpected("ambiguous local datetime '" + std::string(spec) + "'");
}

}  // namespace

std::expected<std::int64_t, std::string> parse_relative_time(std::string_view rest) {
  const std::string r(rest);
  const std::size_t h = rest.find('h');
  if (h != std::string_view::npos) {
    const auto hours = read_number(rest.substr(0, h));
    if (!hours) return std::unexpected("invalid hours in '" + r + "'");
    const std::string_view after = rest.substr(h + 1);
    std::int64_t minutes = 0;
    if (!after.empty()) {
      if (!after.ends_with('m')) {
        return std::unexpected("unrecognized time spec '" + r + "': expected +Nm, +Nh, or +NhMm");
      }
      const auto m = read_number(after.substr(0, after.size() - 1));
      if (!m) return std::unexpected("invalid minutes in '" + r + "'");
      minutes = *m;
    }
    const auto offset = offset_of(*hours, minutes);
    if (!offset) return std::unexpected(out_of_range("+" + r));
    return *offset;
  }
  if (!rest.ends_with('m')) {
    return std::unexpected("unrecognized time spec '+" + r + "': expected +Nm, +Nh, or +NhMm");
  }
  const auto minutes = read_number(rest.substr(0, rest.size() - 1));
  if (!minutes) return std::unexpected("invalid minutes in '" + r + "'");
  const auto offset = offset_of(0, *minutes);
  if (!offset) return std::unexpected(out_of_range("+" + r));
  return *offset;
}

std::expected<std::int64_t, std::string> parse_absolute_time(std::string_view spec) {
  const auto fields = date_time_prefix(spec);
  if (!fields) return std::unexpected(iso_hint(spec));
  if (spec.size() == 19) {
    if (fields->separator != 'T') return std::unexpected(iso_hint(spec));
    return resolve_local(*fields, spec);
  }
  // With a zone: RFC 3339, which also takes "t" or a blank between date and time.
  if (fields->separator != 'T' && fields->separator != 't' && fields->separator != ' ') {
    return std::unexpected(iso_hint(spec));
  }
  const auto epoch = common::parse_rfc3339(std::string(spec));
  if (!epoch) return std::unexpected(iso_hint(spec));
  return *epoch;
}

std::expected<std::int64_t, std::string> parse_time_spec_at(std::string_view spec,
                                                            std::int64_t now) {
  if (!spec.starts_with('+')) return parse_absolute_time(spec);
  const auto offset = parse_relative_time(spec.substr(1));
  if (!offset) return offset;
  std::int64_t due;
  if (__builtin_add_overflow(now, *offset, &due)) return std::unexpected(out_of_range(spec));
  return due;
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  // The clock is read first, as a caller that timed the call would expect.
  const std::int64_t now = util::now_secs();
  return parse_time_spec_at(spec, now);
}

}  // namespace vurn::alarms
