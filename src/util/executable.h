#pragma once
/// Whether a file is one this process could start as a program.
#include <filesystem>

namespace vurn::util {

/// A regular file (after links) that the system would run: on POSIX one this
/// process has the execute permission for; on Windows any regular file
/// (whether it holds a program shows only when it is started).
bool is_executable_file(const std::filesystem::path& path);

}  // namespace vurn::util
