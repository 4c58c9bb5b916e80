#include "support/claude_bench.h"

namespace vurn::test {

// The pinned Claude Code CLI is a Linux build: on Windows it is never there,
// and the tests that need it skip.
fs::path claude_cli() { return {}; }

std::optional<std::string> claude_cli_missing() {
  return "the real Claude Code CLI runs on the Linux leg only";
}

ClaudeRun ClaudeBench::run(const std::vector<std::string>&, const std::string&,
                           std::chrono::seconds) const {
  ClaudeRun result;
  result.err = "the real Claude Code CLI runs on the Linux leg only";
  return result;
}

}  // namespace vurn::test
