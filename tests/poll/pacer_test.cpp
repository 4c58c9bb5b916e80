#include "poll/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "poll/monitor_limits.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using Clock = StreamPacer::Clock;

const Clock::time_point t0{};

TEST(MonitorUnits, CountsAsAJavaScriptStringDoes) {
  struct Case {
    std::string line;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9\xC3\xA9", 2},  // two bytes each, one unit each
      {"\xF0\x9F\x98\x80", 2},  // beyond U+FFFF: a surrogate pair
      {"a\xFF\xFE"
       "b",
       4},  // every ill-formed byte counts
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_units(c.line), c.units) << c.line;
}

// The pace's margins lie inside what the Monitor was measured to pass.
TEST(StreamPacer, ItsLimitsLieInsideTheMonitorsOwn) {
  EXPECT_LT(PACED_LINE_LIMIT, MONITOR_LINE_LIMIT);
  EXPECT_LT(PACED_BATCH_LIMIT, MONITOR_EVENT_LIMIT);
  EXPECT_GE(PACED_BATCH_GAP, 2 * MONITOR_BATCH_WINDOW);
  EXPECT_LT(PACED_JOIN_SPAN, MONITOR_BATCH_WINDOW);
  EXPECT_LT(PACED_BURST, MONITOR_BURST);
  EXPECT_GT(PACED_REFILL, MONITOR_REFILL);
}

TEST(StreamPacer, ABatchTakesLinesWithinItsSpanUpToItsLimitThenWaitsForTheGap) {
  StreamPacer pacer(t0);
  // Lines of 99 units: 99, then 100 more each with its line feed.
  std::size_t taken = 0;
  while (pacer.may_print(99, t0 + 10ms)) {
    pacer.printed(99, t0 + 10ms);
    ++taken;
  }
  EXPECT_EQ(taken, (PACED_BATCH_LIMIT - 99) / 100 + 1);
  // A shorter line may still fit; past the span nothing joins.
  EXPECT_FALSE(pacer.may_print(99, t0 + 10ms + PACED_JOIN_SPAN + 1ms));
  EXPECT_FALSE(pacer.joinable_until(t0 + 10ms).has_value());
  // The next batch opens one gap after the last line.
  EXPECT_EQ(pacer.opens_at(t0 + 20ms), t0 + 10ms + PACED_BATCH_GAP);
  EXPECT_FALSE(pacer.may_print(99, t0 + 10ms + PACED_BATCH_GAP - 1ms));
  EXPECT_TRUE(pacer.may_print(99, t0 + 10ms + PACED_BATCH_GAP));
}

TEST(StreamPacer, ABatchUnderWayIsJoinableOnlyWhileItHasRoomForTheLongestLine) {
  StreamPacer pacer(t0);
  pacer.printed(100, t0);
  EXPECT_EQ(pacer.joinable_until(t0 + 10ms), t0 + PACED_JOIN_SPAN);
  EXPECT_FALSE(pacer.joinable_until(t0 + PACED_JOIN_SPAN + 1ms).has_value());
  pacer.printed(PACED_BATCH_LIMIT - 100 - PACED_LINE_LIMIT, t0 + 10ms);
  EXPECT_FALSE(pacer.joinable_until(t0 + 20ms).has_value());
  EXPECT_TRUE(pacer.may_print(10, t0 + 20ms));
}

TEST(StreamPacer, ALinePrintedLateCountsAsABatchOfItsOwn) {
  StreamPacer pacer(t0);
  pacer.printed(10, t0);
  // Printed past the span (a sender slow to close), before the gap.
  pacer.printed(10, t0 + 300ms);
  EXPECT_FALSE(pacer.may_print(10, t0 + 300ms + PACED_BATCH_GAP - 1ms));
  EXPECT_EQ(pacer.opens_at(t0 + 400ms), t0 + 300ms + PACED_BATCH_GAP);
}

// The pace against a model of the Monitor as measured: lines that come
// within its window of a notification's first line join that notification;
// a notification passes while its bucket holds one. A stream that prints
// whenever the pacer lets it, for ten minutes of lines offered every 10 ms,
// never has a notification cut nor suppressed, and keeps its long-run rate
// to the pacer's allowance. So too when some writes come late after the
// pace judged them (a claim waiting on a spool lock, a slow reader): the
// Monitor has each line when its write ends.
TEST(StreamPacer, AStreamAsFastAsThePaceAllowsIsNeverCutNorSuppressedByTheMonitor) {
  using Delays = std::vector<Clock::duration>;
  const Delays on_time{0ms};
  const Delays some_late{0ms, 0ms, 900ms, 0ms, 120ms, 0ms, 400ms, 60ms, 0ms, 250ms};
  for (const Delays* delays : {&on_time, &some_late}) {
    for (const std::size_t units : {40u, 99u, 300u, 480u}) {
      const bool late = delays == &some_late;
      StreamPacer pacer(t0);
      double bucket = static_cast<double>(MONITOR_BURST);
      Clock::time_point bucket_at = t0;
      std::optional<Clock::time_point> notification_start;
      std::size_t notification_units = 0;
      std::size_t notifications = 0, suppressed = 0, cut = 0, lines = 0;
      const auto close_notification = [&] {
        if (!notification_start) return;
        const auto at = *notification_start;
        bucket = std::min<double>(MONITOR_BURST,
                                  bucket + std::chrono::duration<double>(at - bucket_at) /
                                               std::chrono::duration<double>(MONITOR_REFILL));
        bucket_at = at;
        if (bucket >= 1.0) {
          bucket -= 1.0;
          ++notifications;
        } else {
          ++suppressed;
        }
        if (notification_units > MONITOR_EVENT_LIMIT) ++cut;
        notification_start.reset();
      };
      for (auto now = t0; now < t0 + 600s;) {
        if (notification_start && now > *notification_start + MONITOR_BATCH_WINDOW)
          close_notification();
        if (!pacer.may_print(units, now)) {
          now += 10ms;
          continue;
        }
        const auto written = now + (*delays)[lines % delays->size()];
        pacer.printed(units, now, written);
        ++lines;
        if (notification_start && written > *notification_start + MONITOR_BATCH_WINDOW)
          close_notification();
        if (!notification_start) {
          notification_start = written;
          notification_units = units;
        } else {
          notification_units += 1 + units;
        }
        now = written;
      }
      close_notification();
      EXPECT_EQ(suppressed, 0u) << units << (late ? " with late writes" : "");
      EXPECT_EQ(cut, 0u) << units << (late ? " with late writes" : "");
      EXPECT_LE(notifications, PACED_BURST + 600s / PACED_REFILL + 1) << units;
      EXPECT_GT(lines, 0u);
    }
  }
}

// Before a newer version takes the stream over with a pace of its own, the
// old one rests: a gap after its last line, and its allowance full again.
TEST(StreamPacer, RestsAGapAfterItsLastLineAndUntilItsAllowanceIsFull) {
  StreamPacer pacer(t0);
  EXPECT_EQ(pacer.rested_at(t0), t0) << "nothing printed yet";
  pacer.printed(10, t0);
  const auto rested = pacer.rested_at(t0 + 1ms);
  EXPECT_GE(rested, t0 + PACED_REFILL) << "one batch's allowance to win back";
  EXPECT_LE(rested, t0 + PACED_REFILL + 1ms);
  EXPECT_EQ(pacer.rested_at(rested), rested);
  // A line written late moves the rest with it.
  pacer.printed(10, rested, rested + 5s);
  EXPECT_GE(pacer.rested_at(rested + 5s), rested + 5s + PACED_BATCH_GAP);
}

TEST(StreamPacer, AfterItsBurstABatchWaitsForTheAllowanceNotOnlyForTheGap) {
  StreamPacer pacer(t0);
  // Batches as soon as each may begin, until one has to wait past the gap.
  Clock::time_point last = t0;
  pacer.printed(10, last);
  std::size_t batches = 1;
  for (;;) {
    const auto next = pacer.opens_at(last + PACED_JOIN_SPAN + 1ms);
    if (next > last + PACED_BATCH_GAP) break;
    last = next;
    pacer.printed(10, last);
    ++batches;
    ASSERT_LT(batches, 100u);
  }
  EXPECT_GE(batches, PACED_BURST);
  const auto opens = pacer.opens_at(last + PACED_JOIN_SPAN + 1ms);
  EXPECT_FALSE(pacer.may_print(10, opens - 1ms));
  EXPECT_TRUE(pacer.may_print(10, opens));
  EXPECT_LE(opens, last + PACED_REFILL);
}

}  // namespace
}  // namespace vurn
