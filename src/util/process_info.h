#pragma once
/// What another running process tells about itself: the name it goes by and
/// its argument vector. Nothing here knows what the process is for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::util {

/// The arguments of process `pid` as UTF-8 texts, program name first;
/// nothing when the process is gone or they cannot be read (another user's
/// process, a zombie, a kernel thread). On Windows they are the process's
/// command line split by the rules of the C runtime.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

/// The environment of process `pid` as it started ("NAME=value" entries,
/// bytes as the system keeps them, UTF-8 on Windows); nothing when it cannot
/// be read (another user's process, a zombie, a process that is gone).
std::optional<std::vector<std::string>> process_environment(std::uint32_t pid);

/// The name process `pid` goes by, without directory: on Windows the file
/// name of its executable image; elsewhere its process name (`comm`),
/// completed by `full_process_name`. Nothing when it cannot be read.
std::optional<std::string> process_name(std::uint32_t pid);

/// Linux keeps the first 15 bytes of a process name. A name of that length is
/// completed from the last component of argv[0] when that begins with it
/// ("claude-code-nig" with "/opt/claude-code-nightly" gives
/// "claude-code-nightly"); any other name is kept as it is.
std::string full_process_name(std::string_view comm, std::string_view argv0);

}  // namespace vurn::util
