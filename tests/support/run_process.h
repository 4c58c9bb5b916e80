#pragma once
/// Runs a child program to completion and captures what it wrote.
#include <filesystem>
#include <string>
#include <vector>

namespace vurn::test {

/// What a finished child left behind.
struct ProcessResult {
  std::string out;  ///< everything written to standard output
  std::string err;  ///< everything written to standard error
  /// The exit status (128 + N for a death by signal N); -1 when it could not
  /// be started.
  int exit_code = -1;
};

/// Starts `exe` with `args` (the program name is added in front), writes
/// `input` to its standard input and closes it, and waits for it to end. The
/// child inherits the caller's environment and working directory.
ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::string& input = {});

/// Like `run_process`, but nobody reads the child's standard output: its
/// read end is closed as soon as the child has started, so every write the
/// child makes there fails, as when its reader went away. `out` stays empty.
ProcessResult run_process_unread(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args,
                                 const std::string& input = {});

}  // namespace vurn::test
