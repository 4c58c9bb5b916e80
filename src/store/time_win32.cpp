#include <windows.h>

#include "store/time.h"

namespace vurn::common {
namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t kEpochDelta = 11644473600;  // seconds from 1601 to 1970
constexpr std::int64_t kTicksPerSecond = 10000000;
// The last second SYSTEMTIME can hold: 30827-12-31 23:59:59.
constexpr std::int64_t kLastEpoch = 910692730085;

std::optional<SYSTEMTIME> system_time_of(std::int64_t epoch) {
  if (epoch < -kEpochDelta || epoch > kLastEpoch) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(epoch + kEpochDelta) * kTicksPerSecond;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return std::nullopt;
  return st;
}

// The seconds of a SYSTEMTIME read as UTC.
std::optional<std::int64_t> epoch_of(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
}

// The rules of the system's time zone (the Windows setting, never TZ) for one
// year, so that a year whose daylight-time dates differ from this one's is
// converted by its own rules.
std::optional<TIME_ZONE_INFORMATION> zone_for_year(WORD year) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  TIME_ZONE_INFORMATION rules{};
  if (!GetTimeZoneInformationForYear(year, &zone, &rules)) return std::nullopt;
  return rules;
}

}  // namespace

LocalTime to_local(std::int64_t epoch) {
  const auto utc = system_time_of(epoch);
  if (!utc) return to_utc(epoch);
  auto rules = zone_for_year(utc->wYear);
  SYSTEMTIME local;
  // Without the year's rules, the current ones (a null zone) still serve.
  if (!SystemTimeToTzSpecificLocalTime(rules ? &*rules : nullptr, &*utc, &local)) {
    return to_utc(epoch);
  }
  const auto as_utc = epoch_of(local);
  if (!as_utc) return to_utc(epoch);
  return {local.wYear,
          local.wMonth,
          local.wDay,
          local.wHour,
          local.wMinute,
          local.wSecond,
          static_cast<long>(*as_utc - epoch)};
}

std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute,
                                       int second) {
  if (year < 1601 || year > 30827) return std::nullopt;
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  local.wHour = static_cast<WORD>(hour);
  local.wMinute = static_cast<WORD>(minute);
  local.wSecond = static_cast<WORD>(second);
  // The conversion checks every field (a month 13 or a 31 February fails).
  FILETIME check;
  if (month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0 ||
      !SystemTimeToFileTime(&local, &check)) {
    return std::nullopt;
  }
  auto rules = zone_for_year(local.wYear);
  SYSTEMTIME utc;
  if (!TzSpecificLocalTimeToSystemTime(rules ? &*rules : nullptr, &local, &utc)) {
    return std::nullopt;
  }
  return epoch_of(utc);
}

}  // namespace vurn::common
