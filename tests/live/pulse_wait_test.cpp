// `live pulse-wait`: the pulse after the given seconds, as `poll` prints it.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/perch_home.h"
#include "support/streaming_child.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

// Fixture for running the vurn binary as a child process; each test here runs `live pulse-wait`
// and checks what it prints, how long it takes and how it exits.
class PulseWait : public test::PerchHome {};

TEST_F(PulseWait, PrintsThePulseLineOnceTheSecondsHavePassed) {
  for (const int seconds : {0, 1}) {
    const auto began = std::chrono::steady_clock::now();
    const auto r = vurn({"live", "pulse-wait", std::to_string(seconds)});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // "PULSE_TRIGGER (2026-05-10T14:32:00Z)"
    ASSERT_EQ(r.out.size(), 37u) << r.out;
    EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Z)\n")) << r.out;
    // The command must not fire early: even at 0 seconds the elapsed time is compared, and at 1
    // second it must be at least that long.
    EXPECT_GE(took, std::chrono::seconds(seconds));
  }
  // A negative count is a usage error (exit 2) and prints nothing on standard output.
  const auto bad = vurn({"live", "pulse-wait", "-1"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(PulseWait, SecondsPastWhatTheClockHoldsWaitOn) {
  // 2^40 and more overflow the clock's nanoseconds when added to now.
  for (const char* seconds :
       {"1099511627776", "10000000000", "9223372036854775807", "18446744073709551615"}) {
    // The command runs as a streaming child so the test can watch for a line without waiting for
    // it to finish.
    auto child =
        test::StreamingChild::start(test::bin_path("vurn"), {"live", "pulse-wait", seconds});
    ASSERT_TRUE(child);
    // No line within two seconds, and output still open on the next check, shows that the
    // overflowing wait neither fires at once nor exits.
    EXPECT_EQ(child->read_line(2s), std::nullopt) << seconds << ": fired at once";
    EXPECT_FALSE(child->output_ended()) << seconds << ": " << child->err_text();
    // Kill, then wait to reap, so no child outlives the loop iteration.
    child->kill();
    child->wait();
  }
}

}  // namespace
}  // namespace vurn
