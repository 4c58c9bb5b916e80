#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/claude_bench.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::test {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Ends the run's whole process group: the CLI and every hook or tool it
// started. A group that is already gone is no error.
void kill_group(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
}

}  // namespace

fs::path claude_cli() {
  // The folder scripts/install-deps installs into.
  fs::path dir;
  if (auto set = util::env_nonempty("VURN_CLAUDE_CLI_DIR")) {
    dir = util::u8path(*set);
  } else if (auto xdg = util::env_nonempty("XDG_CACHE_HOME")) {
    dir = util::u8path(*xdg) / "vurn" / ("claude-code-" + std::string(kClaudeCodeVersion));
  } else if (auto home = util::env_nonempty("HOME")) {
    dir = util::u8path(*home) / ".cache" / "vurn" / ("claude-code-" + std::string(kClaudeCodeVersion));
  } else {
    return {};
  }
  const fs::path cli = dir / "node_modules" / ".bin" / "claude";
  std::error_code ec;
  return fs::exists(cli, ec) ? cli : fs::path{};
}

std::optional<std::string> claude_cli_missing() {
  static const std::optional<std::string> answer = []() -> std::optional<std::string> {
    const fs::path cli = claude_cli();
    const std::string wanted = "Claude Code CLI " + std::string(kClaudeCodeVersion);
    if (cli.empty()) return wanted + " is not installed: run scripts/install-deps claude";
    if (::access(cli.c_str(), X_OK) != 0) return cli.string() + " is not executable";
    ClaudeBench bench;
    const ClaudeRun version = bench.run({"--version"}, {}, std::chrono::seconds(60));
    if (version.exit_code != 0 || !version.out.starts_with(std::string(kClaudeCodeVersion) + " ")) {
      return cli.string() + " is not " + wanted + ": it says \"" + version.out + version.err + "\"";
    }
    return std::nullopt;
  }();
  return answer;
}

ClaudeRun ClaudeBench::run(const std::vector<std::string>& args, const std::string& input,
                           std::chrono::seconds limit) const {
  ClaudeRun result;
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path cli = claude_cli();
  if (cli.empty()) {
    result.err = "the Claude Code CLI is not installed";
    return result;
  }

  std::vector<std::string> words{cli.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (const auto& [name, value] : env_) env_words.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (!make_pipe(in)) return result;
  if (!make_pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  if (!make_pipe(err)) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const std::string cwd = work_dir().string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends everything the run started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, words.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int in_w = in[1], out_r = out[0], err_r = err[0];
  if (spawned != 0) {
    close_fd(in_w);
    close_fd(out_r);
    close_fd(err_r);
    result.err = "cannot start " + cli.string();
    return result;
  }

  const auto deadline = Clock::now() + limit;
  std::size_t written = 0;
  if (input.empty()) close_fd(in_w);
  bool exited = false;
  int status = 0;
  std::optional<Clock::time_point> linger_end;
  while (out_r >= 0 || err_r >= 0 || in_w >= 0) {
    const auto now = Clock::now();
    if (!exited && now >= deadline) {
      result.timed_out = true;
      kill_group(pid);
    }
    // Once the CLI has ended, whatever it left running (holding our pipes)
    // gets a moment to finish and is then ended.
    if (exited && !linger_end) linger_end = now + std::chrono::seconds(5);
    if (linger_end && now >= *linger_end) {
      kill_group(pid);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (in_w >= 0) fds[n++] = {in_w, POLLOUT, 0};
    if (out_r >= 0) fds[n++] = {out_r, POLLIN, 0};
    if (err_r >= 0) fds[n++] = {err_r, POLLIN, 0};
    const int ready = ::poll(fds, n, 100);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w) {
        const ssize_t w = ::write(in_w, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written >= input.size()) close_fd(in_w);
        continue;
      }
      int& fd = fds[i].fd == out_r ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r ? result.out : result.err;
      char buf[8192];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
    if (!exited) {
      // Looked at without reaping: the ended CLI keeps its group id reserved
      // until the group has been ended below.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = true;
      }
    }
  }
  close_fd(in_w);
  close_fd(out_r);
  close_fd(err_r);
  // Nothing of the run may outlive it.
  kill_group(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace vurn::test
