/*
 * Tests the echo-commune firing cadence. `decide_fire` is a pure choice between `Fire`,
 * `SkipNoSentinel` and `SkipSentinelFresh` (which carries the time left), driven by whether the
 * sentinel exists, its age and the window. Further tests cover that choice's text form, the wait
 * pulse derived from the time left, and the argv of the inner `_echo-commune` call. The `Sentinel`
 * fixture then runs `fire_decision`, `should_fire` and `sentinel_age` against a real sentinel file
 * in a temporary home.
 */
#include "live/wrapper/echo_cadence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::live::wrapper {
namespace {

using std::chrono::seconds;

// The rules these rows pin down: with no sentinel nothing fires, whatever the age or window. A
// sentinel of unknown age fires. An age at or past the window fires, so age equal to the window
// fires. Otherwise the result is a skip carrying window minus age, e.g. 600 s old leaves 300 s.
TEST(DecideFire, FollowsPresenceAndAge) {
  struct Case {
    bool exists;
    std::optional<SentinelAge> age;
    SentinelAge window;
    FireDecision want;
  };
  // The 899 s row leaving exactly 1 s implies that this window is 900 s.
  const SentinelAge w = ECHO_COMMUNE_WINDOW;
  const std::vector<Case> cases = {
      {false, std::nullopt, w, SkipNoSentinel{}},
      {false, seconds(5000), w, SkipNoSentinel{}},
      {false, std::nullopt, SentinelAge::zero(), SkipNoSentinel{}},
      {true, std::nullopt, w, Fire{}},
      {true, w, w, Fire{}},
      {true, seconds(901), w, Fire{}},
      {true, SentinelAge::max(), w, Fire{}},
      {true, seconds(0), SentinelAge::zero(), Fire{}},
      {true, seconds(0), w, SkipSentinelFresh{w}},
      {true, seconds(899), w, SkipSentinelFresh{seconds(1)}},
      {true, w - std::chrono::nanoseconds(1), w, SkipSentinelFresh{std::chrono::nanoseconds(1)}},
      {true, seconds(600), w, SkipSentinelFresh{seconds(300)}},
  };
  for (const auto& c : cases) {
    // The streamed presence and age identify which row failed, since rows have no names.
    EXPECT_EQ(decide_fire(c.exists, c.age, c.window), c.want)
        << c.exists << " " << (c.age ? std::to_string(c.age->count()) : "none");
  }
}

TEST(DecideFire, NamesTheVariantInItsTextForm) {
  EXPECT_EQ(to_string(Fire{}), "Fire");
  EXPECT_EQ(to_string(SkipNoSentinel{}), "SkipNoSentinel");
  // The time left prints as a raw nanosecond count, so 2 s shows as 2000000000ns.
  EXPECT_EQ(to_string(SkipSentinelFresh{seconds(2)}),
            "SkipSentinelFresh { remaining: 2000000000ns }");
}

// The pulse is the whole seconds of the time left, truncated rather than rounded (61.999 s gives
// 61), but never below 60; a negative time left also gives 60.
TEST(EchoWaitPulse, IsTheWholeSecondsLeftButAtLeastAMinute) {
  struct Case {
    SentinelAge remaining;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {seconds(0), 60},
      {seconds(30), 60},
      {seconds(59), 60},
      {seconds(60), 60},
      {seconds(61), 61},
      {seconds(300), 300},
      {seconds(500), 500},
      {std::chrono::milliseconds(61'999), 61},
      // Remaining for a sentinel 14 minutes, 10 minutes and 899 s old.
      {ECHO_COMMUNE_WINDOW - seconds(14 * 60), 60},
      {ECHO_COMMUNE_WINDOW - seconds(10 * 60), 300},
      {ECHO_COMMUNE_WINDOW - seconds(899), 60},
      {seconds(-5), 60},
  };
  for (const auto& c : cases)
    EXPECT_EQ(echo_wait_pulse_secs(c.remaining), c.want) << c.remaining.count();
}

// Each flag present comes before the three positionals, `--force` ahead of `--forward-to-self`.
TEST(BuildInnerArgv, PutsTheFlagsBeforeThePositionals) {
  struct Case {
    bool force;
    bool forward;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, false, {"_echo-commune", "uuid-c", "self-c", "psyche-c"}},
      {true, false, {"_echo-commune", "--force", "uuid-c", "self-c", "psyche-c"}},
      {false, true, {"_echo-commune", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
      {true,
       true,
       {"_echo-commune", "--force", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", c.force, c.forward), c.want)
        << c.force << c.forward;
  }
}

// A temporary home with the `self-psyche` perch folder already made, so writing the sentinel file
// there can succeed; `put` writes it empty, as only its presence and age are checked.
class Sentinel : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(common::perch_dir("self-psyche").value());
  }
  static std::filesystem::path file() { return common::more_done_file("self-psyche").value(); }
  static void put() { ASSERT_TRUE(util::write_file(file(), "")); }
};

// A missing sentinel blocks firing even with a zero window and reports no age.
TEST_F(Sentinel, AbsentNeverFires) {
  EXPECT_EQ(fire_decision(file(), ECHO_COMMUNE_WINDOW), FireDecision(SkipNoSentinel{}));
  EXPECT_FALSE(should_fire(file(), ECHO_COMMUNE_WINDOW));
  EXPECT_FALSE(should_fire(file(), SentinelAge::zero()));
  EXPECT_FALSE(sentinel_age(file()));
}

// A file just written must be under 5 s old, which leaves slack for a slow machine. Its time left
// lies in (0, window], and a zero window lets it fire at once.
TEST_F(Sentinel, JustWrittenWaitsForTheRestOfTheWindow) {
  put();
  const auto age = sentinel_age(file());
  ASSERT_TRUE(age);
  EXPECT_LT(*age, seconds(5));
  const auto decision = fire_decision(file(), ECHO_COMMUNE_WINDOW);
  ASSERT_TRUE(std::holds_alternative<SkipSentinelFresh>(decision)) << decision;
  const auto remaining = std::get<SkipSentinelFresh>(decision).remaining;
  EXPECT_GT(remaining, SentinelAge::zero());
  EXPECT_LE(remaining, ECHO_COMMUNE_WINDOW);
  EXPECT_FALSE(should_fire(file(), ECHO_COMMUNE_WINDOW));
  EXPECT_TRUE(should_fire(file(), SentinelAge::zero()));
}

// Removing the sentinel stops firing; writing it again restarts the age, so the full window blocks
// once more.
TEST_F(Sentinel, DeletingAndRewritingStartsAgain) {
  put();
  EXPECT_TRUE(should_fire(file(), SentinelAge::zero()));
  std::filesystem::remove(file());
  EXPECT_FALSE(should_fire(file(), SentinelAge::zero()));
  put();
  EXPECT_FALSE(should_fire(file(), ECHO_COMMUNE_WINDOW));
  EXPECT_TRUE(should_fire(file(), SentinelAge::zero()));
}

}  // namespace
}  // namespace vurn::live::wrapper
