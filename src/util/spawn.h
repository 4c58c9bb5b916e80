#pragma once
/// The three ways the program starts its own children, each one set of
/// `Subprocess` options: a capture spawn that runs a child to its end and
/// keeps both of its output streams, a detached start for children that
/// outlive the caller, and a run on the caller's own standard streams.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "util/command_line.h"

namespace vurn::util {

/// Everything a child wrote, and how it ended.
struct CapturedOutput {
  std::string stdout_bytes;  ///< standard output, bytes unaltered
  std::string stderr_bytes;  ///< standard error, bytes unaltered
  /// Windows: the exit code reinterpreted as signed; 259 (STILL_ACTIVE) reads -1.
  /// Elsewhere: the status of a normal exit as it is; a death by signal N
  /// reads 128 + N, the way a shell reports it.
  std::int32_t exit_code = 0;
};

/// Runs `exe` with `args` to its end. The child gets only the write ends of
/// two pipes (its standard output and error), no standard input, no console
/// window, its own session (POSIX) and runs outside the caller's job
/// (Windows); it starts in `cwd`, or in the caller's current directory when
/// `cwd` is empty (a relative `exe` holding a directory is always taken
/// relative to the caller's directory). Both pipes are drained at once, so a
/// child writing much to either never blocks, and the run ends with the
/// child: a grandchild left holding the pipes keeps nothing waiting. Errors
/// are fixed texts without an operating-system code.
[[nodiscard]] std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd = {});

/// Starts `exe` with `args` so that it outlives the caller: nothing is
/// inherited, its standard streams are the null device, it runs in its own
/// session, and nothing waits for it. Returns the child's process id.
[[nodiscard]] std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env);

/// Runs `exe` with `args` to its end with the caller's standard input, output
/// and error; no other handle is inherited. `env` as for the capture spawn.
/// Returns the exit code, read as `CapturedOutput::exit_code` is. While it
/// waits, a stop request caught by `catch_stop_requests` is passed on
/// to the child (SIGTERM; on Windows the child shares the console and gets
/// the console's events itself).
[[nodiscard]] std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env);

}  // namespace vurn::util
