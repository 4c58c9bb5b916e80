#include "util/held_process.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "msg/registry.h"
#include "store/vurnery.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;
using test::bin_path;

TEST(HeldProcess, HoldsOnlyAProcessThatRuns) {
  EXPECT_FALSE(HeldProcess::open(2147483000u));
  EXPECT_FALSE(HeldProcess::open(0));
  const auto self = HeldProcess::open(current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid(), current_pid());
  EXPECT_FALSE(self->wait_ended(0ms));
}

TEST(HeldProcess, EndedMeansEndedEvenBeforeItsParentReapsIt) {
  auto child = test::TestChild::start(bin_path("chain_helper"), {"--sleep", "1"});
  ASSERT_TRUE(child);
  const auto held = HeldProcess::open(child->pid());
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->wait_ended(100ms));
  // Not waited for by the test yet: on POSIX it lingers as a zombie.
  EXPECT_TRUE(held->wait_ended(30s));
  EXPECT_EQ(child->wait(), 0);
}

// A `vurn poll` listens for the stop request and ends through its own
// clean-up; a program that does not is ended all the same.
class HeldProcesses : public test::TempHomeTest {};

TEST_F(HeldProcesses, StopThenKillEndsAListenerThroughItsCleanUpAndAnyOtherProgram) {
  auto poll = test::StreamingChild::start(bin_path("vurn"), {"poll", "held"});
  auto other = test::TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(poll && other);
  // The poll listens for requests once its listener is up.
  ASSERT_TRUE(test::eventually(
      30s, [&] { return common::lookup_pid("held", common::vurnery_dir().value()) == poll->pid(); },
      10ms))
      << poll->err_text();
  std::vector<HeldProcess> held;
  held.push_back(*HeldProcess::open(poll->pid()));
  held.push_back(*HeldProcess::open(other->pid()));
  const auto outcomes = stop_then_kill(held, 10s);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], StopOutcome::stopped);
  EXPECT_EQ(poll->wait(), 0) << poll->err_text();
  EXPECT_NE(outcomes[1], StopOutcome::running);
  other->wait();
}

}  // namespace
}  // namespace vurn::util
