#pragma once
/// The system's time texts.
#include <cstdint>
#include <optional>
#include <string>

namespace vurn::common {

/// Days since 1970-01-01 of a civil date (proleptic Gregorian; month 1-12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

/// Local "%Y-%m-%d %H:%M:%S" of now, a blank and the zone tag (PST/PDT/PT).
/// Never fails and never stops the process.
std::string local_timestamp();
/// The same form for a given instant.
std::string local_timestamp_at(std::int64_t epoch);

/// Zone tag of a UTC offset in seconds: "PST" for -28800, "PDT" for -25200,
/// "PT" for every other offset.
const char* zone_tag(long offset_secs);

/// Local "%Y-%m-%dT%H:%M:%S%:z" of an instant (offset as +hh:mm).
std::string local_iso_offset(std::int64_t epoch);
/// UTC "%Y-%m-%dT%H:%M:%SZ" of an instant.
std::string utc_iso(std::int64_t epoch);

/// Age of `then` seen from `now`, as "5m ago" and the like.
std::string relative_time(std::int64_t then, std::int64_t now);

/// Parses an RFC 3339 date-time ("2026-01-01T10:00:00Z", "...+02:00", with
/// optional fractional seconds, "T", "t" or a blank between date and time)
/// into UNIX seconds. Strict: every field has its exact number of digits
/// and the date exists ("2026-02-31" does not).
std::optional<std::int64_t> parse_rfc3339(const std::string& text);

/// Broken-down local time of an instant and its UTC offset in seconds.
struct LocalTime {
  int year, month, day, hour, minute, second;
  long offset_secs;
};
/// The local time of an instant in the operating system's zone: on Windows
/// the system's time zone setting (TZ plays no part), elsewhere the C
/// library's zone (TZ, else /etc/localtime). An instant the zone cannot map
/// is given in UTC with offset 0.
LocalTime to_local(std::int64_t epoch);
/// The same instant in UTC (offset 0).
LocalTime to_utc(std::int64_t epoch);

/// The UNIX seconds of a local wall-clock time, or nothing when the local
/// zone cannot map it.
std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute,
                                       int second);

}  // namespace vurn::common
