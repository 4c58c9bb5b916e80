// A terminate request ends `live pulse-wait` early without a pulse.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/streaming_child.h"
#include "support/test_env.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

/// True once the process catches SIGTERM (its handler is installed).
bool catches_sigterm(std::uint32_t pid) {
  // Reads the kernel's status file for the process, whose SigCgt line holds the caught signals as
  // a hex mask.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Bit n-1 stands for signal n, so SIGTERM 15 is bit 14.
      return (mask >> (SIGTERM - 1)) & 1u;
    }
  }
  // No status file or no SigCgt line counts as not caught, so the caller keeps polling.
  return false;
}

class PulseWaitSignals : public test::TempHomeTest {};

TEST_F(PulseWaitSignals, ATerminateRequestEndsTheWaitWithoutAPulse) {
  auto child = test::StreamingChild::start(test::bin_path("vurn"), {"live", "pulse-wait", "600"});
  ASSERT_TRUE(child);
  // Sending before the handler is set would let the default action kill the child instead of the
  // wait exiting 1.
  ASSERT_TRUE(test::eventually(30s, [&] { return catches_sigterm(child->pid()); }))
      << "the wait never set its terminate handler";
  const auto sent = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
  EXPECT_EQ(child->wait(), 1);
  // The 600-second wait must end within 10 seconds of the signal.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_EQ(child->err_text(), "pulse wait interrupted before its pulse\n");
  // Standard output stays empty: no pulse line was printed.
  EXPECT_TRUE(child->read_lines_until_quiet(100ms).empty());
}

}  // namespace
}  // namespace vurn
