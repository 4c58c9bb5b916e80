#pragma once
/// Facts about the running process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vurn::util {

/// The id of the calling process.
std::uint32_t current_pid();

/// The path of the running executable (empty when it cannot be found).
std::filesystem::path current_exe();

/// Puts the standard streams in binary mode, so a line break written is one
/// byte on every platform. Called once at start-up.
void init_stdio();

/// Makes a write to a pipe whose reader has gone fail instead of ending the
/// process (POSIX raises SIGPIPE for it; Windows only fails the write).
void ignore_broken_pipe();

/// The process arguments as UTF-8 texts (program name first). On Windows they
/// come from the wide command line, not the ANSI `argv`.
std::vector<std::string> utf8_args(int argc, char** argv);

}  // namespace vurn::util
