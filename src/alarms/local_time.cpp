/*
 * Converts an instant to broken-down local time only when it lies between 0 and LAST_SHOWN_EPOCH
 * and the platform's result has plausible fields. The ISO text is produced only after the same
 * check passes, so both functions refuse the same instants.
 */
#include "alarms/local_time.h"

namespace vurn::alarms {

std::optional<common::LocalTime> checked_local(std::int64_t epoch) {
  // The range is checked before converting, so the platform is never asked about instants outside
  // it.
  if (epoch < 0 || epoch > LAST_SHOWN_EPOCH) return std::nullopt;
  const common::LocalTime t = common::to_local(epoch);
  // A failed conversion leaves fields no real date has (day 0, month 0 or -1).
  const bool sane = t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                    t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
                    t.second >= 0 && t.second <= 60 && t.offset_secs > -86400 &&
                    t.offset_secs < 86400;
  if (!sane) return std::nullopt;
  return t;
}

std::optional<std::string> checked_local_iso(std::int64_t epoch) {
  if (!checked_local(epoch)) return std::nullopt;
  return common::local_iso_offset(epoch);
}

}  // namespace vurn::alarms
