#pragma once
/// Local time of an instant, refusing instants the clock functions cannot
/// show: before 1970, after the year 3000 (the range the Windows local-time
/// functions cover, kept on every platform so both agree), or any instant the
/// platform fails to convert.
#include <cstdint>
#include <optional>
#include <string>

#include "store/time.h"

namespace vurn::alarms {

/// The last second the local-time texts cover: 3000-12-31T23:59:59Z.
inline constexpr std::int64_t LAST_SHOWN_EPOCH = 32535215999;

/// The broken-down local time of `epoch`, or nothing when it cannot be shown.
std::optional<common::LocalTime> checked_local(std::int64_t epoch);

/// Local "%Y-%m-%dT%H:%M:%S%:z" of `epoch`, or nothing when it cannot be shown.
std::optional<std::string> checked_local_iso(std::int64_t epoch);

}  // namespace vurn::alarms
