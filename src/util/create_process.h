#pragma once
/// Starting a Windows process that inherits exactly the handles it is named
/// (Windows builds only): an extended start-up record whose handle list holds
/// them, the three standard handles, and the command line and environment
/// block of util/command_line.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/command_line.h"

namespace vurn::util {

/// The step at which a start failed, in the order the steps run.
enum class CreateProcessFault {
  list_size_probe,  ///< InitializeProcThreadAttributeList reported no size
  list_init,        ///< InitializeProcThreadAttributeList failed
  list_update,      ///< UpdateProcThreadAttribute (the handle list) failed
  create,           ///< CreateProcessW failed
};

/// The fixed text of a fault, e.g. "CreateProcessW failed".
std::string_view fault_text(CreateProcessFault fault);

/// What to start. Handles are HANDLE values.
struct ProcessLaunch {
  const std::filesystem::path& program;
  const std::vector<std::string>& args;
  /// Empty: the caller's environment; otherwise the child's whole environment.
  const EnvList& env;
  /// The child's standard handles; INVALID_HANDLE_VALUE gives it none.
  void* std_in;
  void* std_out;
  void* std_err;
  /// The only handles the child inherits, each created inheritable. Empty:
  /// it inherits nothing and no handle list is made.
  std::vector<void*> inherit;
  /// Creation flags; EXTENDED_STARTUPINFO_PRESENT (with a handle list) and
  /// CREATE_UNICODE_ENVIRONMENT (with an environment block) are added here.
  std::uint32_t flags = 0;
  /// The child's working directory; null: the caller's.
  const std::filesystem::path* cwd = nullptr;
};

/// A started process: its handle (the caller closes it) and id.
struct LaunchedProcess {
  void* process;
  std::uint32_t pid;
};

/// Starts `launch.program`. A program named without a folder ("git") is
/// looked for on PATH with PATHEXT (`find_on_search_path`) and started by
/// its full path, never from the current directory; one PATH does not name
/// fails as `create`. A program given with a folder is the first word of the
/// command line, with no application name. The attribute list lives only
/// for the call; the thread handle is closed before returning.
[[nodiscard]] std::expected<LaunchedProcess, CreateProcessFault> create_process(
    const ProcessLaunch& launch);

/// The exit code of an ended process (a HANDLE), read as a signed 32-bit
/// number. 259 (STILL_ACTIVE) cannot be told from a running process: it
/// reads -1. A failed read gives 0.
std::int32_t exit_code_of(void* process);

}  // namespace vurn::util
