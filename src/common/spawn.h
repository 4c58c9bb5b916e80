#pragma once
/// Starting the program's own children without leaking the caller's handles:
/// a capture spawn that runs a child to its end and keeps both of its output
/// streams, and a detached start for children that outlive the caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/command_line.h"
#include "util/utf8.h"

namespace vurn::common {

/// An operating-system handle: a HANDLE on Windows, a file descriptor elsewhere.
using NativeHandle = std::intptr_t;

/// (name, value) pairs. An empty list lets the child inherit the caller's
/// environment; a non-empty list is the child's whole environment.
using util::EnvList;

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
/// and its own session, and starts in `cwd`, or in the caller's current
/// directory when `cwd` is empty (a relative `exe` holding a directory is
/// always taken relative to the caller's directory). Both pipes are drained at once, so a child
/// writing much to either never blocks. Errors are fixed texts without an
/// operating-system code.
std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd = {});

/// Starts `exe` with `args` so that it outlives the caller: nothing is
/// inherited, its standard streams are the null device, it runs in its own
/// session, and nothing waits for it. Returns the child's process id.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env);

/// Runs `exe` with `args` to its end with the caller's standard input, output
/// and error; no other handle is inherited. `env` as for the capture spawn.
/// Returns the exit code, read as `CapturedOutput::exit_code` is.
std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env);

/// The Windows command line and environment block of a child (util/command_line.h).
using util::build_command_line;
using util::build_env_block;

/// Reads `handle` to its end in chunks of 4096 bytes, closes it and returns the bytes.
std::string drain_pipe(NativeHandle handle);

/// The calling process's environment as a list, in the order the system keeps it.
EnvList current_environment();

using util::utf8_to_utf16;

}  // namespace vurn::common
