#pragma once
/// How the test runners start a child process: the program's arguments and
/// the platform's start call in one place. Pipes stay with each runner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vurn::test {

/// The child's standard streams when they are redirected: native ends (file
/// descriptors; HANDLEs on Windows, inheritable) the child gets as its own.
/// An `in` of -1 gives the child the null device for its input.
struct ChildStdio {
  std::intptr_t in = -1;
  std::intptr_t out = -1;
  std::intptr_t err = -1;
};

/// A started child: its process handle (Windows; the pid elsewhere) and id.
struct SpawnedChild {
  std::intptr_t process = -1;
  std::uint32_t pid = 0;
};

/// Starts `exe` with `args` (the program name is added in front) and the
/// caller's environment. Without `stdio` the child shares the caller's
/// standard streams and, on Windows, inherits no handle; with it, the
/// child's streams are the given ends and, on Windows, it gets no console
/// window. Nothing when the child cannot be started.
std::optional<SpawnedChild> launch_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<ChildStdio>& stdio);

}  // namespace vurn::test
