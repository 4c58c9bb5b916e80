#pragma once
/// The platform halves of util/fs (fs_posix.cpp, fs_win32.cpp) that only
/// fs.cpp calls.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vurn::util::fs_platform {

/// Succeeds when the regular file at `p` (links followed) may be written in
/// place: it opens for writing and, where modes exist, has a write bit. A
/// file the user made read-only is refused with `permission_denied` even
/// where the process could write it anyway (an administrator).
std::expected<void, std::error_code> writable_in_place(const std::filesystem::path& p);

/// The size of the open file `f` now; nothing when it cannot be had.
std::optional<std::uint64_t> size_of(std::FILE* f);

}  // namespace vurn::util::fs_platform
