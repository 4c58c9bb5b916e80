// A live Self's real `poll` stopped by SIGTERM, and the real `new-alarm` and
// `poll` under a named time zone (TZ, which the Windows build does not read).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "alarms/alarm_file.h"
#include "e2e/poll_alarm_fixtures.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "util/clock.h"

namespace vurn {
namespace {

using namespace poll_test;

TEST_F(PollAlarms, NothingFiresTwiceWhenATerminatedPollIsRestarted) {
  fire_each_once_across_a_restart(
      [](test::StreamingChild& p) { ::kill(static_cast<pid_t>(p.pid()), SIGTERM); }, 0);
}

class PollAlarmsBerlin : public PollAlarms {
 protected:
  void SetUp() override {
    PollAlarms::SetUp();
    env.set("TZ", "Europe/Berlin");
  }
};

TEST_F(PollAlarmsBerlin, FiredTextsShowTheOffsetOfTheirSeason) {
  struct Case {
    std::int64_t epoch;
    std::string message;
    std::string target;
  };
  const Case cases[] = {
      {1736942400, "winter", "2025-01-15T13:00:00+01:00"},  // 12:00 UTC
      {1752580800, "summer", "2025-07-15T14:00:00+02:00"},  // 12:00 UTC
  };
  // Both fell due while no poll ran; the poll fires them as it starts.
  std::vector<alarms::PulseEntry> entries;
  std::vector<std::string> wanted;
  for (const Case& c : cases) {
    entries.push_back({c.epoch, c.message});
    wanted.push_back(c.message);
  }
  ASSERT_TRUE(alarms::write_back_checked(common::pulse_file(kSelf).value(), entries));
  const std::int64_t before = util::now_secs();
  auto poll = start_self();
  ASSERT_TRUE(poll);
  read_fired(*poll, wanted, kLineLimit, 1000ms);
  for (const Case& c : cases) {
    ASSERT_TRUE(fired_.contains(c.message)) << c.message;
    const FiredLine& f = fired_.at(c.message);
    EXPECT_EQ(f.target, c.target);
    // The firing time carries the offset of today: read back, it is now.
    const auto at = common::parse_rfc3339(f.fired);
    ASSERT_TRUE(at) << f.fired;
    EXPECT_GE(*at, before) << f.fired;
    EXPECT_LE(*at, util::now_secs()) << f.fired;
  }
  EXPECT_EQ(lines_, std::size(cases));
}

TEST_F(PollAlarmsBerlin, NewAlarmReadsALocalTimeInTheZoneAndRefusesOneAClockChangeSkipsOrRepeats) {
  ASSERT_EQ(test::run_process(test::bin_path("vurn"), {"setup", kSelf}).exit_code, 0);
  struct Case {
    std::string spec;
    int exit_code;
    std::string out;  // the start of standard output
    std::string err;
  };
  const Case cases[] = {
      {"2030-01-15T13:00:00", 0,
       "Alarm set for self at 2030-01-15T13:00:00+01:00 (epoch 1894708800)", ""},
      {"2030-07-15T14:00:00", 0,
       "Alarm set for self at 2030-07-15T14:00:00+02:00 (epoch 1910347200)", ""},
      {"2030-03-31T02:30:00", 2, "",
       "NEW-ALARM-INVALID: ambiguous local datetime '2030-03-31T02:30:00'\n"},
      {"2030-10-27T02:30:00", 2, "",
       "NEW-ALARM-INVALID: ambiguous local datetime '2030-10-27T02:30:00'\n"},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    const auto r = test::run_process(test::bin_path("vurn"), {"new-alarm", kSelf, c.spec, "x"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.spec;
    EXPECT_TRUE(r.out.starts_with(c.out) && (c.out.empty() == r.out.empty()))
        << c.spec << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << c.spec;
    stored += c.exit_code == 0;
  }
  EXPECT_EQ(left().size(), stored);
}

}  // namespace
}  // namespace vurn
