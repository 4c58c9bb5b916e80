/*
 * Checks the pieces a wrapper hand-off passes on. These are monotonic instants turned into
 * wall-clock epochs and back, and the record built from a session and generation, which has to
 * survive a write and a load-and-delete. They also include rehydrate's refusal of session ids that
 * are not UUID-shaped, the successor's argument vector and environment, and the pid text. The
 * clock checks allow a few seconds of slack, since the round trip passes through the wall clock.
 */
#include "live/wrapper/wrapper_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "store/handoff.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/env.h"

namespace vurn::live::wrapper {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// This is an absolute difference, so argument order does not matter, and it truncates to whole
// seconds.
seconds distance(Instant a, Instant b) {
  return std::chrono::duration_cast<seconds>(a > b ? a - b : b - a);
}

/// True when the monotonic clock has run long enough to go back `s`.
bool can_go_back(seconds s) { return steady_clock::now().time_since_epoch() > s + seconds(10); }

TEST(HandoffClock, NowSurvivesTheRoundTrip) {
  const Instant now = steady_clock::now();
  EXPECT_LT(distance(epoch_to_instant(instant_to_epoch(now)), now), seconds(3));
}

TEST(HandoffClock, APastInstantComesBackInItsPlace) {
  // Going 120 s back on a clock that started less than 130 s ago would land before its epoch, so
  // the test is skipped instead.
  if (!can_go_back(seconds(120))) GTEST_SKIP() << "monotonic clock too young";
  const Instant then = steady_clock::now() - seconds(120);
  const Instant back = epoch_to_instant(instant_to_epoch(then));
  EXPECT_LT(distance(back, then), seconds(3));
  // This rules out an epoch_to_instant that answers with "now" for a valid past epoch.
  EXPECT_GT(distance(back, steady_clock::now()), seconds(100));
}

TEST(HandoffClock, FutureOrUnreachableEpochsGiveNow) {
  // These are epochs far in the future, the int64 extremes and points the monotonic clock cannot
  // reach. Each must map to the present rather than overflow.
  const std::vector<std::int64_t> epochs = {9999999999, std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min(), -9999999999,
                                            0};
  for (const auto epoch : epochs) {
    EXPECT_LT(distance(epoch_to_instant(epoch), steady_clock::now()), seconds(2)) << epoch;
  }
}

class HandoffRecord : public test::TempHomeTest {};

TEST_F(HandoffRecord, CarriesTheSessionAcrossTheFile) {
  if (!can_go_back(seconds(600))) GTEST_SKIP() << "monotonic clock too young";
  const Instant launched = steady_clock::now() - seconds(600);
  const std::string uuid = "12345678-1234-1234-1234-123456789012";
  // The launch instant is stored as an epoch inside the record.
  const auto record = handoff_record(uuid, 7, launched);
  EXPECT_EQ(record.session_uuid, uuid);
  EXPECT_EQ(record.gen, 7u);

  std::filesystem::create_directories(common::perch_dir("self-psyche").value());
  const auto path = common::perch_dir("self-psyche").value() / "wrapper-state.json";
  ASSERT_TRUE(common::write_atomic(path, record));
  // The file is removed as it is read, which the next check confirms.
  const auto loaded = common::load_and_delete(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto back = rehydrate(*loaded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_uuid, uuid);
  EXPECT_EQ(back->gen, 7u);
  EXPECT_LT(distance(back->last_fresh_launch, launched), seconds(3));
}

TEST(HandoffRehydrate, ASessionIdOfAnyOtherShapeIsNoSessionToContinue) {
  // Each would reach the coding agent's argument vector.
  for (const char* id :
       {"--dangerously-skip-permissions", "", "abc-123", "12345678-1234-1234-1234-12345678901",
        "../../x", "12345678-1234-1234-1234-12345678901g"}) {
    // Any id outside the 8-4-4-4-12 hex form rehydrates to nothing, while the uppercase hex below
    // is accepted.
    EXPECT_FALSE(rehydrate({id, 3, 1714000000})) << id;
  }
  EXPECT_TRUE(rehydrate({"ABCDEF12-3456-789A-BCDE-F12345678901", 3, 1714000000}));
}

TEST(WrapperArgv, CarriesTheFourArgumentsInDecimal) {
  // 4294967295 is the largest uint32 value, and it is printed unsigned.
  EXPECT_EQ(
      wrapper_argv("self-1", 1200, 4294967295u, "my session"),
      (std::vector<std::string>{"_psyche-wrapper", "self-1", "1200", "4294967295", "my session"}));
}

TEST(SuccessorEnvironment, HasExactlyOneHandoffEntrySetToOne) {
  // The lowercase key is one more possible duplicate. Wherever env_key_eq treats it as the same
  // key it must be dropped, and either way exactly one matching entry remains.
  const util::EnvList inherited = {{"PATH", "/bin"},
                                   {common::WRAPPER_HANDOFF_ENV, "0"},
                                   {"vorq_wrapper_handoff", "0"},
                                   {"HOME", "/h"}};
  const auto env = successor_environment(inherited);
  const auto named = [](const auto& e) {
    return util::env_key_eq(e.first, common::WRAPPER_HANDOFF_ENV);
  };
  EXPECT_EQ(std::count_if(env.begin(), env.end(), named), 1);
  const auto it = std::find_if(env.begin(), env.end(), named);
  ASSERT_NE(it, env.end());
  EXPECT_EQ(it->first, common::WRAPPER_HANDOFF_ENV);
  EXPECT_EQ(it->second, "1");
  // Everything else is passed on as it was.
  for (const auto& entry : inherited) {
    if (named(entry)) continue;
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry.first;
  }
  // Even an empty inherited environment gets the marker.
  EXPECT_EQ(successor_environment({}), (util::EnvList{{common::WRAPPER_HANDOFF_ENV, "1"}}));
}

TEST(WrapperPidText, IsPlainDecimal) {
  // There is no padding or sign, even for zero and the largest uint32 value.
  EXPECT_EQ(wrapper_pid_text(0), "0");
  EXPECT_EQ(wrapper_pid_text(4242), "4242");
  EXPECT_EQ(wrapper_pid_text(4294967295u), "4294967295");
}

}  // namespace
}  // namespace vurn::live::wrapper
