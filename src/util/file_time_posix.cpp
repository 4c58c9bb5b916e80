/*
 * Reads a file's birth time with statx where the build defines STATX_BTIME, falling back to its
 * modification time, and otherwise takes stat's modification time.
 */
#include "util/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vurn::util {

namespace {
std::chrono::system_clock::time_point from_parts(long long secs, long long nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> creation_or_write_time(
    const std::filesystem::path& path) {
#ifdef STATX_BTIME
  struct statx st{};
  // The mask tells which requested fields the file system filled; with neither, nothing is
  // returned.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) == 0) {
    if (st.stx_mask & STATX_BTIME) return from_parts(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    if (st.stx_mask & STATX_MTIME) return from_parts(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    return std::nullopt;
  }
#endif
  // Reached when statx is absent at build time or the call fails.
  struct stat plain{};
  if (::stat(path.c_str(), &plain) != 0) return std::nullopt;
  return from_parts(plain.st_mtim.tv_sec, plain.st_mtim.tv_nsec);
}

}  // namespace vurn::util
