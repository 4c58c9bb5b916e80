// The built `new-alarm` and `hook-idle` as their callers run them, and
// `new-alarm` runs racing a firing listener over one alarm file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "alarms/alarm_file.h"
#include "e2e/alarm_race.h"
#include "e2e/perch_home.h"
#include "msg/spool.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_child.h"
#include "support/text_match.h"
#include "util/clock.h"
#include "util/path.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using alarms::PulseEntry;

// Session id named by the Live Self's perch record, so hook-idle input carrying it can find that
// Self.
constexpr const char* kSession = "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

class NewAlarmCommand : public test::PerchHome {
 protected:
  // Only the entries are returned; the file modification time that is loaded with them is dropped.
  static std::vector<PulseEntry> stored(const std::string& id) {
    return alarms::load_with_mtime(common::pulse_file(id).value()).entries;
  }
};

TEST_F(NewAlarmCommand, StoresTheAlarmAndSaysWhen) {
  add({.id = "self", .state = common::PerchState::Live});
  // "+30m" is 1800 s, so the stored epoch must fall between before + 1800 and the time after the
  // run + 1800.
  const std::int64_t before = util::now_secs();
  const auto r = vurn({"new-alarm", "self", "+30m", "check", "the", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto entries = stored("self");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "check the build");
  EXPECT_GE(entries[0].epoch, before + 1800);
  EXPECT_LE(entries[0].epoch, util::now_secs() + 1800);
  const std::string epoch = std::to_string(entries[0].epoch);
  // Regex: a local timestamp with a zone offset, the exact epoch, the pending count, and a path
  // ending in self.json.
  const std::string line(
      "Alarm set for self at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d \\(epoch " +
      epoch + "\\); 1 pending in .*self\\.json\n");
  EXPECT_TRUE(test::matches(r.out, line)) << r.out;
  // The stored file is a JSON array indented by two spaces, with epoch written before message.
  EXPECT_EQ(util::read_file(common::pulse_file("self").value()),
            "[\n  {\n    \"epoch\": " + epoch + ",\n    \"message\": \"check the build\"\n  }\n]");
}

// A Self no perch record names (a typo, or one not started yet) may never
// have a listener to fire the alarm: it is stored all the same, and said.
TEST_F(NewAlarmCommand, ForASelfWithoutAPerchItWarnsAndStoresAllTheSame) {
  // No perch was added, so "slef" has no record; the command still exits 0, warns on stderr, and
  // stores the alarm.
  const auto r = vurn({"new-alarm", "slef", "+30m", "check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Alarm set for slef at ")) << r.out;
  EXPECT_EQ(r.err,
            "NEW-ALARM-WARNING: no perch named 'slef'; the alarm fires only once a live Self of "
            "that id listens\n");
  EXPECT_EQ(stored("slef").size(), 1u);
}

TEST_F(NewAlarmCommand, TakesTheBodyFromAFileOrStandardInput) {
  const auto file = home() / "body.txt";
  // The final newline is trimmed from the body, while an inner newline is kept: "two\nlines\n" is
  // stored as "two\nlines".
  ASSERT_TRUE(util::write_file(file, "/vorq:live first\n"));
  ASSERT_EQ(vurn({"new-alarm", "self", "+1h", "--message-file", util::to_utf8(file)}).exit_code, 0);
  ASSERT_EQ(vurn({"new-alarm", "self", "+2h"}, "two\nlines\n").exit_code, 0);
  const auto entries = stored("self");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "/vorq:live first");
  EXPECT_EQ(entries[1].message, "two\nlines");
}

TEST_F(NewAlarmCommand, RefusesWithOneLineAndStoresNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    const char* says = "";
  };
  // Every case must exit 2 with empty stdout and exactly one stderr line that starts with
  // NEW-ALARM-INVALID and contains says. An empty says is found in any text.
  const Case cases[] = {
      {{"new-alarm", "self", "+1h30", "x"}, "", 2},
      {{"new-alarm", "self", "+-5m", "x"}, "", 2, "which is in the past"},
      // Before 1970 no zone offset can be had, yet the time is past all the same.
      {{"new-alarm", "self", "1900-01-01T00:00:00", "x"}, "", 2, "which is in the past"},
      {{"new-alarm", "self", "1969-12-31T23:59:60Z", "x"}, "", 2, "which is in the past"},
      {{"new-alarm", "a/b", "+5m", "x"}, "", 2},
      {{"new-alarm", "self", "+5m"}, "", 2},
      {{"new-alarm", "self", "+5m"}, "/mingw64/bin/x\n", 2},
  };
  for (const Case& c : cases) {
    const auto r = vurn(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("NEW-ALARM-INVALID: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // None of the refused runs created the pulse file.
  EXPECT_FALSE(util::exists(common::pulse_file("self").value()));
}

TEST_F(NewAlarmCommand, HookIdleWritesTheSentinelOfTheSessionsLiveSelf) {
  add({.id = "self", .state = common::PerchState::Live, .session = kSession});
  add({.id = "self-psyche", .state = common::PerchState::Psyche});
  const auto sentinel = common::more_done_file("self-psyche").value();
  // Input that is unusable, including 100000 unmatched braces, must exit 0 silently and create no
  // sentinel.
  for (const std::string& garbage :
       std::vector<std::string>{"", "not json", "[1]", std::string(100000, '{')}) {
    const auto r = vurn({"hook-idle"}, garbage);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(util::exists(sentinel));
  // An idle_prompt notification for kSession, whose Live Self is "self", writes an empty sentinel
  // in the perch of self-psyche.
  const auto r =
      vurn({"hook-idle"},
           std::string(R"({"session_id":")") + kSession +
               R"(","hook_event_name":"Notification","notification_type":"idle_prompt"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_TRUE(util::exists(sentinel));
  EXPECT_EQ(std::filesystem::file_size(sentinel), 0u);
}

TEST_F(NewAlarmCommand, ConcurrentRunsRacingAFiringListenerKeepEveryEntryExactlyOnce) {
  add({.id = "self", .state = common::PerchState::Live});
  const auto stop = home() / "stop";
  const auto ready = home() / "ready";
  // The child gets the Self id and two paths. The test waits for the ready file before racing, and
  // creates the stop file to end the child.
  auto firer = test::TestChild::start(test::bin_path("alarm_firer"),
                                      {"self", util::to_utf8(stop), util::to_utf8(ready)});
  ASSERT_TRUE(firer);
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(ready); }))
      << "the firer did not start";

  // Each process adds one alarm: half are due at once (the listener fires
  // them and writes the file back while the others add), half stay.
  const test::NewAlarmRace race(20, 2);
  const std::vector<int> status = race.run("self");
  ASSERT_TRUE(util::touch_file(stop));
  EXPECT_EQ(firer->wait(), 0);
  // Every racing new-alarm run must exit 0.
  for (std::size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], 0) << "run " << i;

  const auto rows = common::peek_all("self", common::vurnery_dir().value());
  ASSERT_TRUE(rows) << rows.error().message;
  const auto left = stored("self");
  std::vector<std::string> fired;
  // Each fired alarm sits in self's spool as a message from self. Its body starts with "TIMED
  // PULSE (target=" and the alarm text comes after the last "): ".
  for (const auto& row : *rows) {
    EXPECT_EQ(row.from_id, "self");
    const auto at = row.body.rfind("): ");
    ASSERT_NE(at, std::string::npos) << row.body;
    EXPECT_TRUE(row.body.starts_with("TIMED PULSE (target=")) << row.body;
    fired.push_back(row.body.substr(at + 3));
  }
  // Each tag's due alarm fired exactly once and left the file, and its keep alarm is still stored
  // exactly once. So fired and left both match the tag count.
  const std::vector<std::string> tags = race.tags();
  EXPECT_EQ(fired.size(), tags.size());
  EXPECT_EQ(left.size(), tags.size());
  for (const std::string& tag : tags) {
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "due-" + tag), 1) << tag;
    EXPECT_EQ(test::count_message(left, "keep-" + tag), 1u) << tag;
    EXPECT_EQ(test::count_message(left, "due-" + tag), 0u) << tag;
  }
}

}  // namespace
}  // namespace vurn
