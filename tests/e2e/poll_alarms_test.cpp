// A live Self's real `poll` firing the alarms that the built `new-alarm`
// adds: in time, once each, across restarts and against concurrent writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_file.h"
#include "e2e/alarm_race.h"
#include "e2e/poll_alarm_fixtures.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/clock.h"

namespace vurn {
namespace {

using namespace poll_test;

TEST_F(PollAlarms, AStreamShowsAnAlarmAddedWhileItRunsInItsDueSecond) {
  auto poll = start_self();
  ASSERT_TRUE(poll);
  struct Case {
    std::string message;
    std::string shown;  // as the event line writes it
    std::int64_t lead;
  };
  const Case cases[] = {
      {"check the build", "check the build", kLead},
      {"a&b <c> \"d\"", "a&amp;b &lt;c&gt; &quot;d&quot;", kLead + 1},
      {"two\nlines", "two<br>lines", kLead + 2},
  };
  std::vector<std::string> wanted;
  std::vector<std::int64_t> due;
  for (const Case& c : cases) {
    due.push_back(util::now_secs() + c.lead);
    add_alarm_at(due.back(), c.message);
    wanted.push_back(c.shown);
  }
  // Each was in the file before its second began (unless the machine is too
  // slow to tell: then only once-ness is checked).
  const bool in_time = util::now_secs() < due.front();
  read_fired(*poll, wanted, std::chrono::seconds(kLead + 2) + kLineLimit, 1500ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (in_time) expect_on_time(cases[i].shown, due[i]);
    EXPECT_TRUE(fired_.contains(cases[i].shown)) << cases[i].shown;
  }
  EXPECT_EQ(lines_, std::size(cases));
  EXPECT_TRUE(left().empty());
  EXPECT_EQ(unshown(), 0);
  EXPECT_EQ(poll->err_text(), "");
}

TEST_F(PollAlarms, AOnceRunWakesForAnAlarmBeforeItsPulseInterval) {
  struct Case {
    const char* what;
    bool in_file_at_start;  // else added while the poll runs
    std::int64_t lead;      // seconds from now to the alarm
    const char* pulse_interval;
    bool alarm_first;  // else the pulse interval ends the run
  };
  const Case cases[] = {
      {"added while it runs", false, kLead, "60", true},
      // Long enough for the poll to be running before the alarm is due.
      {"in the file when it starts", true, 2 * kLead, "60", true},
      {"due after the pulse interval", false, 3600, "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fired_.clear();
    lines_ = 0;
    const std::string message = std::string("once: ") + c.what;
    std::int64_t due = 0;
    const auto add = [&] {
      due = util::now_secs() + c.lead;
      add_alarm_at(due, message);
    };
    if (c.in_file_at_start) add();
    const auto started = std::chrono::steady_clock::now();
    auto poll = start_self({"--once", "--pulse-interval", c.pulse_interval});
    ASSERT_TRUE(poll);
    if (!c.in_file_at_start) add();
    // The poll held the alarm before its second began (unless the machine is
    // too slow to tell: then the timing is not checked).
    const bool in_time = util::now_secs() < due;

    const auto limit = c.alarm_first ? std::chrono::seconds(c.lead) + kLineLimit : 2s + kLineLimit;
    const auto line = poll->read_line(limit);
    ASSERT_TRUE(line) << "no line; stderr: " << poll->err_text();
    EXPECT_EQ(poll->wait(), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(poll->read_line(0ms), std::nullopt) << "a --once run printed a second line";
    if (c.alarm_first) {
      take(*line);
      EXPECT_TRUE(fired_.contains(message)) << *line;
      if (in_time) expect_on_time(message, due);
      // It ended with its event, far from the 60 s it would otherwise wait.
      EXPECT_LT(took, 30s);
      EXPECT_TRUE(left().empty());
    } else {
      EXPECT_TRUE(line->starts_with("PULSE_TRIGGER (")) << *line;
      EXPECT_GE(took, 2s);
      ASSERT_EQ(left().size(), 1u);
      EXPECT_EQ(left()[0].epoch, due);
    }
    EXPECT_EQ(unshown(), 0);
  }
}

TEST_F(PollAlarms, NothingFiresTwiceWhenAKilledPollIsRestarted) {
  fire_each_once_across_a_restart([](test::StreamingChild& p) { p.kill(); }, 137);
}

TEST_F(PollAlarms, TwoStreamsOfOneSelfFireEachAlarmOnce) {
  // Both polls hold the same alarms (each loaded the file) when they fall
  // due, a few in each second; each fired alarm is shown by one of them.
  auto first = start_self();
  ASSERT_TRUE(first);
  auto second = start_self();
  ASSERT_TRUE(second);
  constexpr int kAlarms = 10;
  const std::int64_t t = util::now_secs();
  std::vector<alarms::PulseEntry> entries;
  std::vector<std::string> wanted;
  for (int i = 0; i < kAlarms; ++i) {
    entries.push_back({t + kLead + i % 3, "alarm-" + std::to_string(i)});
    wanted.push_back(entries.back().message);
  }
  entries.push_back({t + 3600, "later"});
  ASSERT_TRUE(alarms::write_back_checked(common::pulse_file(kSelf).value(), entries));

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kLead + 2) + kLineLimit;
  const auto missing = [&] {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return !fired_.contains(w); });
  };
  while (missing() && std::chrono::steady_clock::now() < deadline) {
    for (auto* poll : {first.get(), second.get()}) {
      if (const auto line = poll->read_line(50ms)) take(*line);
    }
  }
  // Long enough for a second firing of the last alarms to show.
  for (auto* poll : {first.get(), second.get()}) {
    for (const auto& line : poll->read_lines_until_quiet(1500ms)) take(line);
  }
  first->kill();
  second->kill();
  first->wait();
  second->wait();
  for (const auto& w : wanted) EXPECT_TRUE(fired_.contains(w)) << w << " was never shown";
  EXPECT_EQ(lines_, wanted.size());
  EXPECT_EQ(doubles_, 0u);
  const auto rest = left();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message, "later");
  EXPECT_EQ(unshown(), 0);
}

TEST_F(PollAlarms, ConcurrentNewAlarmRunsWhileThePollFiresKeepEveryEntryExactlyOnce) {
  // Alarms that fall due one a second while the runs below go on, in the
  // file before the poll starts.
  constexpr int kTicks = 8;
  std::vector<alarms::PulseEntry> ticks;
  const std::int64_t t = util::now_secs();
  for (int k = 0; k < kTicks; ++k) ticks.push_back({t + 1 + k, "tick-" + std::to_string(k)});
  ASSERT_TRUE(alarms::write_back_checked(common::pulse_file(kSelf).value(), ticks));
  auto poll = start_self();
  ASSERT_TRUE(poll);

  // Each process adds alarms one after another: one due at once (the poll
  // fires it and rewrites the file while the others add), one that stays.
  const test::NewAlarmRace race(20, 2);
  const std::vector<std::string> tags = race.tags();
  const std::vector<int> status = race.run(kSelf);
  std::size_t stored = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(status[i], 0) << "run " << i;
    stored += status[i] == 0;
  }

  std::vector<std::string> wanted;
  for (const auto& e : ticks) wanted.push_back(e.message);
  for (const std::string& tag : tags) wanted.push_back("due-" + tag);
  const auto last_tick =
      std::chrono::seconds(std::max<std::int64_t>(t + kTicks - util::now_secs(), 0));
  read_fired(*poll, wanted, last_tick + kLineLimit, 1500ms);
  poll->kill();
  poll->wait();

  const auto rest = left();
  std::printf(
      "[ alarms ] %zu new-alarm runs stored and %d alarms were in the file; %zu shown, %zu left\n",
      stored, kTicks, lines_, rest.size());
  for (const auto& w : wanted) EXPECT_TRUE(fired_.contains(w)) << w << " was never shown";
  EXPECT_EQ(lines_, wanted.size());
  for (const std::string& tag : tags) {
    EXPECT_EQ(test::count_message(rest, "keep-" + tag), 1u) << tag;
    EXPECT_FALSE(fired_.contains("keep-" + tag)) << tag << " fired an hour early";
  }
  EXPECT_EQ(rest.size(), tags.size()) << "a fired alarm stayed in the file";
  EXPECT_EQ(unshown(), 0);
}

}  // namespace
}  // namespace vurn
