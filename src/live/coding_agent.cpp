/*
 * Runs `agent --version` with null standard input, in a new session, under a deadline of `limit`.
 * A start failure, a timeout or a nonzero exit status each becomes a one-line error.
 */
#include "live/coding_agent.h"

#include <fmt/format.h>

#include "util/path.h"
#include "util/subprocess.h"

namespace vurn::live {

std::expected<void, std::string> check_coding_agent(const std::filesystem::path& agent,
                                                    std::chrono::milliseconds limit) {
  const std::string name = util::to_utf8(agent);
  util::SubprocessOptions options;
  options.program = agent;
  options.args = {"--version"};
  options.in = util::Stdio::null;
  options.new_session = true;
  const auto ran = util::run_subprocess(options, {}, util::deadline_in(limit));
  if (!ran) return std::unexpected(fmt::format("`{}` cannot be started ({})", name, ran.error()));
  // Seconds are whole milliseconds divided by 1000, so a limit of 1500 ms reads "1 s".
  if (ran->timed_out) {
    return std::unexpected(
        fmt::format("`{} --version` did not end within {} s", name, limit.count() / 1000));
  }
  if (ran->exit_code != 0) {
    return std::unexpected(
        fmt::format("`{} --version` failed with exit status {}", name, ran->exit_code));
  }
  return {};
}

}  // namespace vurn::live
