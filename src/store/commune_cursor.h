#pragma once
/// The commune cursor of a perch, `.last-commune-epoch`: the decimal UNIX
/// second of its last commune.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vurn::common {

/// Writes the decimal epoch as the commune cursor of perch `id`. Errors are
/// swallowed; the perch directory is not created.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
/// Sets the commune cursor of `id` to now.
void bump_commune_cursor(std::string_view id);
/// The commune cursor of perch `id`: the seconds it holds, or nothing when
/// the file is missing, unreadable or holds anything but one decimal number.
std::optional<std::int64_t> read_last_commune_epoch(std::string_view id);

}  // namespace vurn::common
