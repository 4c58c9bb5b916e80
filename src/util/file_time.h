#pragma once
/// When a file came into being, for callers that age a marker file.
#include <chrono>
#include <filesystem>
#include <optional>

namespace vurn::util {

/// The file's creation time, or its last modification time where the file
/// system records no creation time; nothing when neither can be read (the
/// file is gone, access is denied).
std::optional<std::chrono::system_clock::time_point> creation_or_write_time(
    const std::filesystem::path& path);

}  // namespace vurn::util
