#include "msg/poll_wait.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/clock.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every bound below comes from clock readings taken around the call, so
// none depends on how fast the call runs.
TEST(ComputeLoopDeadline, BaseWaitUnlessAPulseIsDueSooner) {
  struct Case {
    std::uint64_t base_ms;
    std::optional<std::int64_t> epoch_from_now;  // seconds
    Clock::duration earliest, latest;            // relative to the call
  } cases[] = {
      {1000, std::nullopt, 1000ms, 1000ms},
      {500, 2, 500ms, 500ms},
      {0, 2, 0ms, 0ms},
      // The current second (or one already past) means now.
      {5000, 0, 0ms, 0ms},
      {5000, -3600, 0ms, 0ms},
      // A pulse in one second: up to a second away, well before the base.
      {5000, 1, 0ms, 1000ms},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> epoch;
    if (c.epoch_from_now) epoch = util::now_secs() + *c.epoch_from_now;
    const auto before = Clock::now();
    const auto deadline = compute_loop_deadline(c.base_ms, epoch);
    const auto after = Clock::now();
    EXPECT_GE(deadline, before + c.earliest) << c.base_ms;
    EXPECT_LE(deadline, after + c.latest) << c.base_ms;
  }
}

// Not the whole second later: the wait for a pulse in the next second ends
// as that second begins, wherever in the current second the call falls.
TEST(ComputeLoopDeadline, APulseEndsTheWaitAsItsSecondBegins) {
  const auto ms_now = [] { return util::now_nanos() / 1'000'000; };
  const std::int64_t epoch = util::now_secs() + 1;
  const std::int64_t ms_before = ms_now();
  const auto before = Clock::now();
  const auto deadline = compute_loop_deadline(60000, epoch);
  const auto after = Clock::now();
  const std::int64_t ms_after = ms_now();
  // One millisecond either way for the clocks' rounding.
  EXPECT_GE(deadline, before + std::chrono::milliseconds(epoch * 1000 - ms_after - 1));
  EXPECT_LE(deadline, after + std::chrono::milliseconds(epoch * 1000 - ms_before + 1));
}

TEST(ComputeLoopDeadline, ExtremeInputsDoNotOverflow) {
  constexpr auto i64 = std::numeric_limits<std::int64_t>::max();
  const auto before = Clock::now();
  EXPECT_EQ(compute_loop_deadline(std::numeric_limits<std::uint64_t>::max(), std::nullopt),
            Clock::time_point::max());
  EXPECT_EQ(compute_loop_deadline(std::numeric_limits<std::uint64_t>::max(), i64),
            Clock::time_point::max());
  const auto far_future = compute_loop_deadline(1000, i64);
  EXPECT_GE(far_future, before + 1000ms);
  EXPECT_LE(far_future, Clock::now() + 1000ms);
  const auto far_past = compute_loop_deadline(1000, std::numeric_limits<std::int64_t>::min());
  EXPECT_GE(far_past, before);
  EXPECT_LE(far_past, Clock::now());
}

}  // namespace
}  // namespace vurn
