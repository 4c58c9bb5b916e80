#pragma once
// POSIX only: a `vurn poll <id>` whose standard output is a pipe the test
// holds, for the tests of a reader that is slow or has gone away.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vurn::test {

/// A started poll: its pid and the read end of its standard output, which
/// the test closes.
struct PollOnPipe {
  pid_t pid = -1;
  int read_fd = -1;
};

/// Starts `vurn poll <id>` with its standard output on a new pipe; nothing
/// when the pipe or the start fails.
inline std::optional<PollOnPipe> start_poll_on_pipe(const std::string& id,
                                                    std::vector<std::string> options = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = {bin_path("vurn").string(), "poll", id};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& exe = args.front();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return PollOnPipe{pid, fds[0]};
}

}  // namespace vurn::test
