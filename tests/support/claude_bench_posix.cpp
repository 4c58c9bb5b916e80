#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/child_process.h"
#include "support/claude_bench.h"
#include "util/env.h"
#include "util/path.h"
#include "util/subprocess.h"

namespace vurn::test {
namespace {

using Clock = std::chrono::steady_clock;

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
    dir = util::u8path(*home) / ".cache" / "vurn" /
          ("claude-code-" + std::string(kClaudeCodeVersion));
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
  const fs::path cli = claude_cli();
  if (cli.empty()) {
    result.err = "the Claude Code CLI is not installed";
    return result;
  }

  util::SubprocessOptions options = child_options(cli, args);
  options.env = env_;
  options.cwd = work_dir();
  options.in = util::Stdio::pipe;
  // Its own session and so its own process group, so a time-out ends
  // everything the run started.
  options.new_session = true;
  auto child = start_child(options);
  if (!child) {
    result.err = "cannot start " + cli.string();
    return result;
  }
  const auto group = static_cast<pid_t>(child->pid());
  child->write_stdin(input);
  child->close_stdin();

  if (!child->wait(Clock::now() + limit)) {
    result.timed_out = true;
    kill_group(group);
    child->wait();
  }
  // Once the CLI has ended, whatever it left running (holding our pipes)
  // gets a moment to finish and is then ended: nothing of the run may
  // outlive it. The group's id stays taken while any of its members lives,
  // so the id cannot name another group meanwhile.
  child->read_to_end(Clock::now() + std::chrono::seconds(5));
  kill_group(group);
  result.out = child->take(util::Output::out);
  result.err = child->take(util::Output::err);
  if (!result.timed_out) result.exit_code = child->exit_code().value_or(-1);
  return result;
}

}  // namespace vurn::test
