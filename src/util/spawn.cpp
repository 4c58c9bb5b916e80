#include "util/spawn.h"

#include <chrono>

#include "util/stop_signal.h"
#include "util/subprocess.h"

namespace vurn::util {
namespace {

SubprocessOptions options_for(const std::filesystem::path& exe,
                              const std::vector<std::string>& args, const EnvList& env) {
  SubprocessOptions options;
  options.program = exe;
  options.args = args;
  options.env = env;
  return options;
}

}  // namespace

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd) {
  SubprocessOptions options = options_for(exe, args, env);
  if (!cwd.empty()) options.cwd = cwd;
  options.in = Stdio::none;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  options.new_session = true;
  auto r = run_subprocess(options);
  if (!r) return std::unexpected(std::move(r.error()));
  return CapturedOutput{std::move(r->out), std::move(r->err), r->exit_code};
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  return Subprocess::start_detached(options_for(exe, args, env));
}

std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  SubprocessOptions options = options_for(exe, args, env);
  options.in = Stdio::inherit;
  options.out = Stdio::inherit;
  options.err = Stdio::inherit;
  // The child shares the caller's console: a window of its own would hide
  // it, and it stays in the caller's job as the caller's stand-in.
  options.no_window = false;
  options.breakaway_from_job = false;
  auto child = Subprocess::start(options);
  if (!child) return std::unexpected(std::move(child.error()));
  // The child stands in for the caller: a stop request that reaches the
  // caller (SIGTERM to its pid alone, say) is passed on. The wait looks for
  // one at least every quarter second.
  bool passed_on = false;
  for (;;) {
    if (!passed_on && stop_requested()) {
      child->pass_on_stop();
      passed_on = true;
    }
    if (auto code = child->wait(deadline_in(std::chrono::milliseconds(250)))) return *code;
  }
}

}  // namespace vurn::util
