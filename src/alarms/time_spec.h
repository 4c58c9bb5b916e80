#pragma once
/// Time specifications of `new-alarm`: "+30m", "+2h", "+1h30m" from now, an
/// RFC 3339 time with a zone ("2026-03-29T15:30:00Z", "...+02:00"), or a local
/// "2026-03-29T15:30:00". Every failure is a one-line error text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vurn::alarms {

/// The due time of `spec` in UNIX seconds, relative ones counted from
/// `now_secs`. A time in the past is not refused here.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
/// The same with the current time given.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_time_spec_at(std::string_view spec,
                                                                          std::int64_t now);

/// The offset in seconds of the text after the "+": "<H>h", "<H>h<M>m" or
/// "<M>m", each number a signed 64-bit decimal with an optional sign.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_relative_time(std::string_view rest);

/// An RFC 3339 time with a zone (fractions dropped), else exactly
/// "%Y-%m-%dT%H:%M:%S" read in the local zone, which must name exactly one
/// instant (a time skipped or repeated by a clock change is refused).
[[nodiscard]] std::expected<std::int64_t, std::string> parse_absolute_time(std::string_view spec);

}  // namespace vurn::alarms
