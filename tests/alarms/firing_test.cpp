/*
 * Tests alarm firing. A due entry becomes a message in its target's spool. drain_due_into_cache
 * fires what is due and writes the rest back to the pulse file under its lock. SelfAlarms repeats
 * this on each step, reloading the file and returning the next epoch to wait for. The tests cover
 * the fired text and its time stamps, epochs past local time, tracing on standard error, failed or
 * throwing spool writes, a held lock, a failed write back and several holders racing over one
 * file.
 */
#include "alarms/firing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "alarms/local_time.h"
#include "msg/poll_wait.h"
#include "msg/spool.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/spooled.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/file_lock.h"
#include "util/fs.h"

namespace vurn::alarms {
namespace {

using namespace std::chrono_literals;
using util::now_secs;

class Firing : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Tracing stays off unless a test turns it on; the trace test relies on stderr being silent
    // without it.
    env.set("VORQ_TRACE", std::nullopt);
  }
  // value() throws when no pulse path can be formed, which fails the test at once.
  static fs::path file() { return common::pulse_file("self").value(); }
};

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

TEST_F(Firing, ADueEntryFiresIntoTheTargetsSpoolAsItsOwnMessage) {
  const std::int64_t now = now_secs();
  // Entries up to now fire, and the one an hour ahead stays in remaining.
  const FireResult r = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, "fresh");
  EXPECT_EQ(r.fired, (std::vector<PulseEntry>{{now - 60, "past"}}));
  EXPECT_EQ(r.remaining, (std::vector<PulseEntry>{{now + 3600, "future"}}));
  const auto rows = test::spooled("fresh");
  ASSERT_EQ(rows.size(), 1u);
  // The spooled row names the target itself as sender, and the perch's .has-messages marker is
  // created.
  EXPECT_EQ(rows[0].from_id, "fresh");
  EXPECT_TRUE(rows[0].body.starts_with("TIMED PULSE (target=")) << rows[0].body;
  EXPECT_TRUE(ends_with(rows[0].body, "): past")) << rows[0].body;
  EXPECT_TRUE(util::exists(common::perch_dir("fresh").value() / ".has-messages"));
}

TEST_F(Firing, TheFiredTextCarriesDueTimeFiringTimeAndTheMessageUnchanged) {
  const std::int64_t now = now_secs();
  const std::string message = "line one\nline \"two\" \xE2\x9C\x93";
  fire_alarm_entry({now - 7, message}, "self");
  const auto rows = test::spooled_bodies("self");
  ASSERT_EQ(rows.size(), 1u);
  const std::string due = *checked_local_iso(now - 7);
  const std::string head = "TIMED PULSE (target=" + due + "; fired=";
  EXPECT_EQ(rows[0].substr(0, head.size()), head);
  // The firing time is a local time of this second or the next.
  const std::string fired = rows[0].substr(head.size(), due.size());
  EXPECT_TRUE(fired == *checked_local_iso(now) || fired == *checked_local_iso(now + 1)) << fired;
  // The message follows "): " unchanged, with its line break, quotes and UTF-8 intact.
  EXPECT_EQ(rows[0].substr(head.size() + due.size()), "): " + message);
}

TEST_F(Firing, AnEpochThatCannotBeShownFiresWithATextSayingSo) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Negative epochs such as -5 and the smallest int64 get the fallback text, and so does anything
  // past LAST_SHOWN_EPOCH; 0 and LAST_SHOWN_EPOCH themselves do not.
  for (const std::int64_t epoch : {std::int64_t{-5}, kMin}) {
    EXPECT_EQ(alarm_time_text(epoch),
              "epoch " + std::to_string(epoch) + " (not representable as local time)");
  }
  EXPECT_EQ(alarm_time_text(LAST_SHOWN_EPOCH + 1),
            "epoch " + std::to_string(LAST_SHOWN_EPOCH + 1) + " (not representable as local time)");
  EXPECT_TRUE(checked_local_iso(LAST_SHOWN_EPOCH));
  EXPECT_TRUE(checked_local_iso(0));

  std::vector<PulseEntry> cache{{kMin, "ancient"}, {-5, "before 1970"}, {kMax, "never"}};
  // Both unshowable past entries are due and fire in cache order with the fallback text; the
  // largest int64 is not yet due and stays.
  drain_due_into_cache(cache, "self", file());
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{kMax, "never"}}));
  const auto rows = test::spooled_bodies("self");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("TIMED PULSE (target=epoch " + std::to_string(kMin) +
                                  " (not representable as local time); fired="))
      << rows[0];
  EXPECT_TRUE(ends_with(rows[0], "): ancient"));
  EXPECT_TRUE(rows[1].starts_with(
      "TIMED PULSE (target=epoch -5 (not representable as local time); fired="));
  // The far-future entry is waited for like any other.
  EXPECT_EQ(next_pulse_epoch(cache), kMax);
}

TEST_F(Firing, DrainFiresTheDueEntriesAndWritesTheRestBack) {
  const std::int64_t now = now_secs();
  // An entry due exactly at now fires, so only the one two hours ahead survives; firing keeps
  // cache order.
  std::vector<PulseEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}, {now, "this second"}};
  drain_due_into_cache(cache, "self", file());
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 7200, "stay"}}));
  EXPECT_EQ(load_with_mtime(file()).entries, cache);
  const auto rows = test::spooled_bodies("self");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(ends_with(rows[0], "): fire-me"));
  EXPECT_TRUE(ends_with(rows[1], "): this second"));

  // Everything fired: the file holds "[]".
  std::vector<PulseEntry> last{{now - 1, "last"}};
  drain_due_into_cache(last, "other", common::pulse_file("other").value());
  EXPECT_TRUE(last.empty());
  // The file is written even when nothing remains, as [], rather than removed.
  EXPECT_EQ(util::read_file(common::pulse_file("other").value()), "[]");
}

TEST_F(Firing, DrainWithNothingToDoLeavesFileAndCacheAlone) {
  std::vector<PulseEntry> empty;
  drain_due_into_cache(empty, "self", file());
  EXPECT_TRUE(empty.empty());
  // With an empty cache no file is created.
  EXPECT_FALSE(util::exists(file()));

  const std::int64_t now = now_secs();
  write_back(file(), {{now + 100, "later"}, {now + 50, "in file only"}});
  const std::string before = *util::read_file(file());
  std::vector<PulseEntry> cache{{now + 100, "later"}};
  drain_due_into_cache(cache, "self", file());
  // Nothing is due, so the file is neither rewritten nor read into the cache, and its extra entry
  // stays out of the cache.
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 100, "later"}}));
  EXPECT_EQ(util::read_file(file()), before);
  EXPECT_TRUE(test::spooled_bodies("self").empty());
}

TEST_F(Firing, DrainKeepsWhatAnotherWriterAddedMeanwhile) {
  const std::int64_t now = now_secs();
  std::vector<PulseEntry> cache{{now - 1, "due"}, {now + 500, "held"}};
  write_back(file(), cache);
  // A new-alarm run adds an entry after the cache was loaded.
  ASSERT_TRUE(update_alarm_file(file(), [&](auto& e) { e.push_back({now + 900, "added"}); }));
  // The fired entry is taken out of the file's current list under the lock, so the added entry
  // survives and the cache becomes that list.
  drain_due_into_cache(cache, "self", file());
  const std::vector<PulseEntry> expected{{now + 500, "held"}, {now + 900, "added"}};
  EXPECT_EQ(load_with_mtime(file()).entries, expected);
  EXPECT_EQ(cache, expected);
}

TEST_F(Firing, NextPulseIsTheEarliestEntryStillToCome) {
  const std::int64_t now = now_secs();
  EXPECT_EQ(next_pulse_epoch({{now - 10, "past"}, {now + 9999, "later"}, {now + 500, "soon"}}),
            now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 20, "b"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

TEST_F(Firing, QuietWithTraceOffAndEveryStepTracedWithItOn) {
  const std::int64_t now = now_secs();
  testing::internal::CaptureStderr();
  std::vector<PulseEntry> cache{{now - 1, "quiet"}};
  drain_due_into_cache(cache, "self", file());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // With VORQ_TRACE set, each step logs a line, and messages appear with quotes, backslashes and
  // line breaks escaped.
  env.set("VORQ_TRACE", "1");
  const std::string due = alarm_time_text(now - 1);
  cache = {{now - 1, "a \"b\"\nc"}, {now + 600, "later"}};
  write_back(file(), cache);
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", file());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DRAIN-DEBUG] called with 2 entries\n"), std::string::npos) << err;
  EXPECT_NE(err.find(", entries: [(" + std::to_string(now - 1) + ", \"a \\\"b\\\"\\nc\"), (" +
                     std::to_string(now + 600) + ", \"later\")]\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[FIRE] epoch=" + std::to_string(now - 1) + " target=" + due +
                     " message=\"a \\\"b\\\"\\nc\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[FIRE] spooled to self\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=1\n"), std::string::npos) << err;

  cache.clear();
  testing::internal::CaptureStderr();
  // An empty cache logs exactly two lines and stops there.
  drain_due_into_cache(cache, "self", file());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
}

TEST_F(Firing, AFailedSpoolWriteIsReportedAndCostsOnlyThatAlarm) {
  const std::int64_t now = now_secs();
  // A file where the perch directory belongs: its spool cannot be opened.
  ASSERT_TRUE(util::write_file(common::vurnery_dir().value() / "blocked", "x"));
  write_back(file(), {{now - 2, "lost"}, {now + 600, "later"}});
  std::vector<PulseEntry> cache = load_with_mtime(file()).entries;
  testing::internal::CaptureStderr();
  // The spool failure is logged once even without trace, and the due entry still leaves both cache
  // and file: it is lost, not retried.
  drain_due_into_cache(cache, "blocked", file());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for blocked: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 600, "later"}}));
  EXPECT_EQ(load_with_mtime(file()).entries, cache);
}

TEST_F(Firing, AFaultInTheSpoolWriteIsCaughtAndTheOthersStillFire) {
  const std::int64_t now = now_secs();
  int calls = 0;
  // SpoolWrite lets the test swap the spool writer: the first call throws and later ones spool
  // normally.
  const SpoolWrite flaky = [&](std::string_view target, std::string_view text) {
    if (++calls == 1) throw std::runtime_error("secret detail");
    return spool_to_self(target, text);
  };
  std::vector<PulseEntry> cache{{now - 3, "faulty"}, {now - 2, "fine"}};
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "self", file(), flaky);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only a fixed placeholder is logged, never the exception's own text, and the next entry still
  // fires; both entries leave the cache.
  EXPECT_EQ(err, "[FIRE-PANIC] self: " + std::string(FIRE_PANIC_PLACEHOLDER) + "\n");
  EXPECT_TRUE(cache.empty());
  const auto rows = test::spooled_bodies("self");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(ends_with(rows[0], "): fine"));
}

class SelfAlarmsTest : public Firing {};

TEST_F(SelfAlarmsTest, ReloadsWhenTheFileChangesAndFiresEachEntryOnce) {
  const std::int64_t now = now_secs();
  // With no pulse file yet there is nothing to wait for, so step gives nullopt.
  SelfAlarms alarms("self");
  EXPECT_EQ(alarms.step(), std::nullopt);
  ASSERT_TRUE(update_alarm_file(file(), [&](auto& e) {
    e.push_back({now + 3600, "later"});
    e.push_back({now - 1, "due"});
  }));
  // The next step sees the changed file: the due entry fires and leaves the file, and the epoch
  // returned is that of the remaining entry.
  EXPECT_EQ(alarms.step(), now + 3600);
  EXPECT_EQ(test::spooled_bodies("self").size(), 1u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<PulseEntry>{{now + 3600, "later"}}));
  // Later steps fire nothing again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(alarms.step(), now + 3600);
  EXPECT_EQ(test::spooled_bodies("self").size(), 1u);

  // The file is the truth for what has not fired: an entry taken out of it
  // elsewhere is gone from the cache too.
  ASSERT_TRUE(update_alarm_file(file(), [&](auto& e) { e = {{now + 100, "replaced"}}; }));
  EXPECT_EQ(alarms.step(), now + 100);
  EXPECT_EQ(alarms.cache(), (std::vector<PulseEntry>{{now + 100, "replaced"}}));
}

TEST_F(SelfAlarmsTest, ALockHeldElsewhereDelaysTheFiringWithoutLosingOrDoublingIt) {
  const std::int64_t now = now_secs();
  write_back(file(), {{now - 1, "once"}, {now + 3600, "later"}});
  SelfAlarms alarms("self");
  {
    // Another writer holds the lock: what is due cannot be taken from the
    // file, so nothing fires and both entries stay.
    auto held = util::FileLock::acquire(common::alarm_lock_path(file()), 1s);
    ASSERT_TRUE(held);
    // step still returns the future epoch while the due entry waits.
    EXPECT_EQ(alarms.step(), now + 3600);
    EXPECT_TRUE(test::spooled_bodies("self").empty());
    EXPECT_EQ(load_with_mtime(file()).entries.size(), 2u);
  }
  // Free again: the due entry fires once and leaves the file.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alarms.step(), now + 3600);
  EXPECT_EQ(test::spooled_bodies("self").size(), 1u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<PulseEntry>{{now + 3600, "later"}}));
}

TEST_F(SelfAlarmsTest, AFiredEntryWhoseRemovalCouldNotBeWrittenNeverFiresAgain) {
  const std::int64_t now = now_secs();
  write_back(file(), {{now - 1, "once"}, {now + 3600, "later"}});
  // While the alarm is spooled the alarm folder goes away and a file takes
  // its place, so the rest cannot be written back: the file keeps the entry
  // that fired, as after a full disk.
  const fs::path pulses = file().parent_path();
  const fs::path aside = pulses.parent_path() / "pulses-aside";
  bool sabotage = true;
  // Spooling succeeds before the break, so only the write back fails.
  const SpoolWrite write_then_break = [&](std::string_view target, std::string_view text) {
    auto stored = spool_to_self(target, text);
    if (sabotage) {
      fs::rename(pulses, aside);
      EXPECT_TRUE(util::write_file(pulses, "not a folder"));
    }
    return stored;
  };
  SelfAlarms alarms("self", file(), write_then_break);
  EXPECT_EQ(alarms.step(), now + 3600);
  EXPECT_EQ(test::spooled_bodies("self").size(), 1u);
  sabotage = false;
  fs::remove(pulses);
  fs::rename(aside, pulses);
  // The restored file still holds the fired entry next to the later one.
  ASSERT_EQ(load_with_mtime(file()).entries.size(), 2u);

  // The next steps take the owed removal out of the file without firing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alarms.step(), now + 3600);
  // Still one spooled message: SelfAlarms kept the fired entry as a removal it owes, not as an
  // alarm to fire.
  EXPECT_EQ(test::spooled_bodies("self").size(), 1u);
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<PulseEntry>{{now + 3600, "later"}}));
}

TEST_F(SelfAlarmsTest, PollsOfOneSelfThatHoldTheSameEntriesFireEachOnce) {
  // Each holder loads the file while nothing is due, then every entry falls
  // due at once; the holders step side by side as two polls would.
  const std::int64_t now = now_secs();
  constexpr int kAlarms = 10;
  std::vector<PulseEntry> entries;
  // Ten alarms due two seconds ahead plus one an hour ahead, written before any holder loads.
  for (int i = 0; i < kAlarms; ++i) entries.push_back({now + 2, "alarm-" + std::to_string(i)});
  entries.push_back({now + 3600, "later"});
  write_back(file(), entries);
  constexpr int kHolders = 4;
  std::vector<std::unique_ptr<SelfAlarms>> holders;
  for (int h = 0; h < kHolders; ++h) {
    holders.push_back(std::make_unique<SelfAlarms>("self"));
    // Nothing is due yet when each holder first steps, so all four cache every entry.
    EXPECT_EQ(holders.back()->step(), now + 2);
    EXPECT_EQ(holders.back()->cache().size(), entries.size());
  }
  while (now_secs() < now + 2) std::this_thread::sleep_for(20ms);
  std::vector<std::thread> threads;
  for (auto& holder : holders) {
    threads.emplace_back([&holder] {
      for (int i = 0; i < 20; ++i) holder->step();
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, int> shown;
  for (const std::string& body : test::spooled_bodies("self"))
    ++shown[body.substr(body.rfind("): ") + 3)];
  for (int i = 0; i < kAlarms; ++i) EXPECT_EQ(shown["alarm-" + std::to_string(i)], 1) << i;
  // Exactly ten distinct messages means the later alarm never fired, and each count of one means
  // no holder fired what another already had.
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kAlarms));
  EXPECT_EQ(load_with_mtime(file()).entries, (std::vector<PulseEntry>{{now + 3600, "later"}}));
  for (const auto& holder : holders) {
    EXPECT_EQ(holder->cache(), (std::vector<PulseEntry>{{now + 3600, "later"}}));
  }
}

TEST_F(SelfAlarmsTest, ADamagedFileKeepsTheAlarmsAlreadyHeld) {
  const std::int64_t now = now_secs();
  write_back(file(), {{now + 3600, "kept"}});
  SelfAlarms alarms("self");
  EXPECT_EQ(alarms.step(), now + 3600);
  ASSERT_TRUE(util::write_file(file(), "[{\"epoch\": 1,"));
  // The broken text neither empties the cache nor gets overwritten, and step still returns the
  // held entry's epoch.
  EXPECT_EQ(alarms.step(), now + 3600);
  EXPECT_EQ(util::read_file(file()), "[{\"epoch\": 1,");
}

TEST_F(SelfAlarmsTest, ALoopOnTheDeadlineWakesAtTheAlarmsSecond) {
  // A poll's loop with a long base wait: the alarm's second ends the wait.
  SelfAlarms alarms("self");
  alarms.step();
  // The alarm is added after the first step, so it reaches SelfAlarms only by reloading the
  // changed file.
  const std::int64_t due = now_secs() + 2;
  ASSERT_TRUE(update_alarm_file(file(), [&](auto& e) { e.push_back({due, "wake"}); }));
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::system_clock::time_point> fired_at;
  while (!fired_at && std::chrono::steady_clock::now() - started < 30s) {
    const auto next = alarms.step();
    if (!test::spooled_bodies("self").empty()) {
      fired_at = std::chrono::system_clock::now();
      break;
    }
    // compute_loop_deadline gets the base wait of 60000 and the next epoch; the loop wakes in time
    // only if the alarm's epoch cuts the sleep short.
    std::this_thread::sleep_until(compute_loop_deadline(60000, next));
  }
  ASSERT_TRUE(fired_at) << "the alarm never fired";
  const auto due_tp = std::chrono::system_clock::time_point(std::chrono::seconds(due));
  EXPECT_GE(*fired_at, due_tp);
  // Late only by what a loaded machine adds, far short of the 60 s wait.
  EXPECT_LT(*fired_at, due_tp + 10s) << "fired late";
  // The whole loop, including the two seconds until the alarm, must end well before the 60 s base
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace vurn::alarms
