#pragma once
// The helper children of the process tests: spawn_child reports what it sees
// and ends as asked; subprocess_child talks on its streams.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "util/subprocess.h"

namespace vurn::util {

/// Options that start the test helper `name` with `args`.
inline SubprocessOptions helper_options(const std::string& name, std::vector<std::string> args) {
  SubprocessOptions o;
  o.program = test::bin_path(name);
  o.args = std::move(args);
  return o;
}
inline SubprocessOptions talker(std::vector<std::string> args) {
  return helper_options("subprocess_child", std::move(args));
}
inline SubprocessOptions reporter(std::vector<std::string> args) {
  return helper_options("spawn_child", std::move(args));
}

/// How spawn_child is asked to end, and the status a start then reads.
struct ExitCase {
  std::vector<std::string> args;
  std::int32_t code;
};

/// On Windows an exit code reads as a signed 32-bit number, except 259
/// (STILL_ACTIVE), which cannot be told from a running process and reads -1.
inline std::vector<ExitCase> win32_exit_cases() {
  return {
      {{"exit", "3"}, 3},           {{"exit", "259"}, -1},
      {{"exit", "258"}, 258},       {{"exit", "0xC0000005"}, -1073741819},
      {{"exit", "0xFFFFFFFF"}, -1}, {{"crash"}, -1073741819},
  };
}

}  // namespace vurn::util
