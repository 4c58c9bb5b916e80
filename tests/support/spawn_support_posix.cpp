/*
 * Starts a child with posix_spawn, passing exe as both the path and argv[0] along with the
 * caller's environ. With stdio given, file actions dup2 the given descriptors onto 0, 1 and 2, or
 * open /dev/null as input when in is below zero.
 */
#include <fcntl.h>
#include <spawn.h>

#include "support/spawn_support.h"

extern char** environ;

namespace vurn::test {

std::optional<SpawnedChild> launch_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<ChildStdio>& stdio) {
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must outlive the spawn call and must not
  // change after this loop.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_t* use_actions = nullptr;
  if (stdio) {
    posix_spawn_file_actions_init(&actions);
    if (stdio->in >= 0) {
      posix_spawn_file_actions_adddup2(&actions, static_cast<int>(stdio->in), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(stdio->out), 1);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(stdio->err), 2);
    use_actions = &actions;
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so exe must name the program by its path.
  const int spawned = ::posix_spawn(&pid, words.front().c_str(), use_actions, nullptr,
                                    argv.data(), environ);
  if (use_actions != nullptr) posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  return SpawnedChild{pid, static_cast<std::uint32_t>(pid)};
}

}  // namespace vurn::test
