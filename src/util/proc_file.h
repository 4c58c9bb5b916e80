#pragma once
/// Reading what Linux tells about a process in /proc/<pid>/. Included only by
/// POSIX code.
#include <cstdint>
#include <optional>
#include <string>

namespace vurn::util {

/// The file `name` of /proc/<pid>/ whole ("stat", "comm", "cmdline"); nothing
/// when it cannot be opened or is empty (a process that has ended).
std::optional<std::string> read_proc_file(std::uint32_t pid, const char* name);

}  // namespace vurn::util
