#pragma once
// Fixtures of the tests of a live Self's real `poll` firing its alarms: the
// alarms are added by the built `new-alarm`, and the fired lines are read
// from the poll's standard output with the moment each one arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_file.h"
#include "e2e/poll_fixtures.h"
#include "msg/spool.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/clock.h"
#include "util/fs.h"

namespace vurn::poll_test {

/// One fired alarm as a poll printed it.
struct FiredLine {
  std::string message;  ///< as printed (escaped for the event line)
  std::string target;   ///< the due time text
  std::string fired;    ///< the firing time text
  double arrived = 0;   ///< UNIX seconds, with fraction, when the test read it
};

class PollAlarms : public Poll {
 protected:
  static constexpr const char* kSelf = "self";
  /// How far ahead an alarm is set: enough for `new-alarm` to start, write
  /// the file and for the poll to see it, even under Wine.
  static constexpr std::int64_t kLead = 4;
  /// How late a fired line may be shown and still count as on time: far
  /// more than a loaded machine adds, far less than the pulse interval that
  /// a poll which missed its wake-up would wait out. How late each one came
  /// is printed; the latency itself is bench/poll_bench's to measure.
  static constexpr double kOnTimeLimit = 10.0;

  /// A stream poll of the live Self, with `extra` options.
  std::unique_ptr<test::StreamingChild> start_self(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{kSelf, "--live"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_poll(args);
  }

  /// `vurn new-alarm self <spec> <message>`; fails the test unless it stored it.
  static void add_alarm(const std::string& spec, const std::string& message) {
    const auto r = test::run_process(test::bin_path("vurn"), {"new-alarm", kSelf, spec, message});
    EXPECT_EQ(r.exit_code, 0) << spec << ": " << r.err;
  }
  /// An alarm due at `epoch`, given as a UTC time.
  static void add_alarm_at(std::int64_t epoch, const std::string& message) {
    add_alarm(common::utc_iso(epoch), message);
  }

  static double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  /// Parses a fired line; fails the test on any other line.
  static std::optional<FiredLine> parse_fired(const std::string& line, double arrived) {
    const auto m = test::match_groups(
        line,
        R"re(<EVENT type="msg" from="self">TIMED PULSE \(target=([^;]*); fired=([^)]*)\): (.*)</EVENT>)re");
    if (!m) {
      ADD_FAILURE() << "not a fired alarm: " << line;
      return std::nullopt;
    }
    return FiredLine{(*m)[3], (*m)[1], (*m)[2], arrived};
  }

  /// Reads fired lines from `poll` into `fired_` until every message of
  /// `wanted` was seen or `limit` passed; then, when `quiet` is given, keeps
  /// reading until the poll stays silent that long, so a late double shows.
  void read_fired(test::StreamingChild& poll, const std::vector<std::string>& wanted,
                  std::chrono::milliseconds limit,
                  std::optional<std::chrono::milliseconds> quiet = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto missing = [&] {
      for (const auto& w : wanted) {
        if (!fired_.contains(w)) return true;
      }
      return false;
    };
    while (missing()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) break;
      const auto line = poll.read_line(left);
      if (!line) break;
      take(*line);
    }
    // A poll that fires again and again never goes quiet: give up after a
    // while and let the doubles speak.
    const auto quiet_end = std::chrono::steady_clock::now() + 10s;
    while (quiet && std::chrono::steady_clock::now() < quiet_end) {
      const auto line = poll.read_line(*quiet);
      if (!line) break;
      take(*line);
    }
  }
  /// Records one line; a message seen twice is a double fire.
  void take(const std::string& line) {
    if (auto f = parse_fired(line, wall_now())) {
      if (fired_.contains(f->message) && ++doubles_ <= 5) ADD_FAILURE() << "fired twice: " << line;
      fired_.emplace(f->message, *f);
      ++lines_;
    }
  }

  /// The fired line of `message` arrived no earlier than its due second and
  /// within kOnTimeLimit after it, and its two times say so: the target is
  /// exactly the due second, the firing time lies between it and the arrival.
  void expect_on_time(const std::string& message, std::int64_t due) {
    const auto it = fired_.find(message);
    ASSERT_NE(it, fired_.end()) << message << " never fired";
    const FiredLine& f = it->second;
    std::printf("[ alarms ] shown %.3f s after its due second: %s\n",
                f.arrived - static_cast<double>(due), message.c_str());
    EXPECT_GE(f.arrived, static_cast<double>(due)) << message << " fired early";
    EXPECT_LT(f.arrived - static_cast<double>(due), kOnTimeLimit)
        << message << " fired " << f.arrived - static_cast<double>(due)
        << " s after its due second";
    EXPECT_EQ(common::parse_rfc3339(f.target), due) << f.target;
    const auto at = common::parse_rfc3339(f.fired);
    ASSERT_TRUE(at) << f.fired;
    EXPECT_GE(*at, due) << f.fired;
    EXPECT_LE(static_cast<double>(*at), f.arrived) << f.fired;
  }

  /// A poll that fired some alarms is stopped by `stop` (its exit status
  /// `stopped_status`), an alarm falls due while no poll runs, and a second
  /// poll takes over: across both every alarm fires exactly once and the one
  /// not yet due stays in the file.
  void fire_each_once_across_a_restart(const std::function<void(test::StreamingChild&)>& stop,
                                       int stopped_status) {
    auto first = start_self();
    ASSERT_TRUE(first);
    const std::int64_t t = util::now_secs();
    add_alarm_at(t + kLead, "before-1");
    add_alarm_at(t + kLead + 1, "before-2");
    // Due once the first poll has fired the two before it, been stopped and
    // the second one has started.
    const std::int64_t after_due = t + kLead + 8;
    add_alarm_at(after_due, "after-restart");
    add_alarm("+60m", "never");
    read_fired(*first, {"before-1", "before-2"}, std::chrono::seconds(kLead + 1) + kLineLimit);
    // Nothing is due now for several seconds, so the stop cannot fall
    // between a firing and the file update after it.
    stop(*first);
    EXPECT_EQ(first->wait(), stopped_status);
    for (const auto& line : first->read_lines_until_quiet(std::chrono::milliseconds(0))) take(line);
    ASSERT_TRUE(fired_.contains("before-1") && fired_.contains("before-2"));
    EXPECT_FALSE(fired_.contains("after-restart")) << "fired before its time";

    const std::int64_t down_due = util::now_secs() + 2;
    add_alarm_at(down_due, "while-down");
    while (util::now_secs() <= down_due) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(left().size(), 3u) << "the stopped poll left the file changed";

    auto second = start_self();
    ASSERT_TRUE(second);
    const bool started_in_time = util::now_secs() < after_due;
    read_fired(
        *second, {"while-down", "after-restart"},
        std::chrono::seconds(std::max<std::int64_t>(after_due - util::now_secs(), 0)) + kLineLimit,
        std::chrono::milliseconds(1500));
    stop(*second);
    EXPECT_EQ(second->wait(), stopped_status);
    for (const auto& line : second->read_lines_until_quiet(std::chrono::milliseconds(0)))
      take(line);

    for (const char* m : {"before-1", "before-2", "while-down", "after-restart"}) {
      EXPECT_TRUE(fired_.contains(m)) << m << " was lost";
    }
    EXPECT_EQ(lines_, 4u);
    EXPECT_FALSE(fired_.contains("never"));
    // The second poll loaded the entry at its start and woke for it.
    if (started_in_time) expect_on_time("after-restart", after_due);
    const auto rest = left();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].message, "never");
    EXPECT_EQ(unshown(), 0);
  }

  /// The alarms still waiting in the Self's file.
  static std::vector<alarms::PulseEntry> left() {
    return alarms::load_with_mtime(common::pulse_file(kSelf).value()).entries;
  }
  /// Spool rows of the Self not handed out: a fired alarm that was never shown.
  static std::int64_t unshown() { return common::pending_count(kSelf, root()).value_or(-1); }

  /// Every fired line, by message.
  std::map<std::string, FiredLine> fired_;
  /// Fired lines read, doubles included.
  std::size_t lines_ = 0;
  /// Lines of a message seen before.
  std::size_t doubles_ = 0;
};

}  // namespace vurn::poll_test
