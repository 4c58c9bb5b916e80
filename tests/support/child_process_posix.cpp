/*
 * POSIX form of run_child: spawns exe with args through posix_spawn, with this process's
 * environment and standard streams, and waits for it to end.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "support/child_process.h"

extern char** environ;

namespace vurn::test {

int run_child(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into owned, whose strings must stay alive until posix_spawn returns.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is repeated when a signal interrupts it; any other failure gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A normal exit gives its status; a death by signal N gives 128 + N, e.g. 137 for signal 9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vurn::test
