/*
 * Reads a file's creation time from its Windows attributes, falling back to its last write time,
 * and turns the 100-nanosecond FILETIME count into a system_clock point.
 */
#include "util/file_time.h"

#include <windows.h>

namespace vurn::util {

namespace {
/// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr long long kUnixEpochTicks = 116444736000000000LL;

std::optional<std::chrono::system_clock::time_point> from_filetime(const FILETIME& ft) {
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // A zero FILETIME counts as no recorded time, which sends the caller on to the write time.
  if (ticks == 0) return std::nullopt;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  // Rebased from 1601 to 1970 before the cast, so a FILETIME equal to kUnixEpochTicks gives
  // system_clock's epoch.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(ticks - kUnixEpochTicks)));
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> creation_or_write_time(
    const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (auto created = from_filetime(data.ftCreationTime)) return created;
  return from_filetime(data.ftLastWriteTime);
}

}  // namespace vurn::util
