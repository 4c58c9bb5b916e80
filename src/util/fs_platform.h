#pragma once
/// The platform halves of util/fs (fs_posix.cpp, fs_win32.cpp) that only
/// fs.cpp calls.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <system_error>

#include "util/fs.h"

namespace vurn::util::fs_platform {

/// Succeeds when the regular file at `p` (links followed) may be written in
/// place: it opens for writing and, where modes exist, has a write bit. A
/// file the user made read-only is refused with `permission_denied` even
/// where the process could write it anyway (an administrator).
[[nodiscard]] std::expected<void, std::error_code> writable_in_place(
    const std::filesystem::path& p);

/// A regular file opened for reading (`open_for_reading`) and its size at
/// the open.
struct SizedFile {
  File file;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<SizedFile, std::error_code> open_sized(const std::filesystem::path& p,
                                                                   Links links);

/// One read of up to `n` bytes from the file under `f`, past the stream's
/// buffer, which is never set up: the bytes read, 0 at the end.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(std::FILE* f, char* into,
                                                                    std::size_t n);

/// One write of up to `n` bytes to the file under `f`, past the stream's
/// buffer: the bytes written. A signal that interrupts it before anything
/// went is the error `std::errc::interrupted`.
[[nodiscard]] std::expected<std::size_t, std::error_code> write_some(std::FILE* f, const char* data,
                                                                     std::size_t n);

}  // namespace vurn::util::fs_platform
