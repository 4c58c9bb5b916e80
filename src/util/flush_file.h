#pragma once
/// Asking the operating system to put a file's content on stable storage.
#include <expected>
#include <filesystem>
#include <system_error>

namespace vurn::util {

/// Opens the file at `p` and flushes it to disk (fsync, FlushFileBuffers).
[[nodiscard]] std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& p);

}  // namespace vurn::util
