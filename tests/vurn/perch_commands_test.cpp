/*
 * Tests the pieces behind the perch commands: which ids count as working perches, the aligned
 * perch table, the poll command and reboot lines built from a recorded PerchState, the stop
 * summary made from a StopReport, and stop_perch itself. The pure functions are checked on values
 * built in place. stop_perch runs in a temporary home against a perch whose recorded pid is the
 * test process, which it must never end.
 */
#include "vurn/perch_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "msg/registry.h"
#include "store/perches.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn {
namespace {

using common::InfoJson;
using common::PerchState;
using common::PidValue;

TEST(WorkingPerch, WorkerIdsAndWorkingStateWithAndWithoutSelf) {
  struct Case {
    const char* id;
    PerchState state;
    std::optional<std::string_view> self;
    bool working;
  };
  // With self "boss", ids under "boss-w" count in any of these states, while "bossy-w1",
  // "other-w1", "task" and "boss" itself do not, even when Working; without self, "task" counts in
  // the Working state and "boss-w1" as a Listener; self "boss-w" does not make "boss-w1" count.
  const std::vector<Case> cases = {
      {"boss-w1", PerchState::Listener, std::nullopt, true},
      {"task", PerchState::Working, std::nullopt, true},
      {"boss", PerchState::Live, std::nullopt, false},
      {"my-widget", PerchState::Listener, std::nullopt, false},
      {"boss-w1", PerchState::Listener, "boss", true},
      {"boss-w12", PerchState::Capsule, "boss", true},
      {"bossy-w1", PerchState::Listener, "boss", false},
      {"other-w1", PerchState::Listener, "boss", false},
      {"boss-wip", PerchState::Working, "boss", true},
      {"task", PerchState::Working, "boss", false},
      {"boss", PerchState::Working, "boss", false},
      {"boss-w1", PerchState::Live, "boss-w", false},
  };
  for (const Case& c : cases) {
    // self is printed as "(none)" when absent, so a failure names the exact case.
    EXPECT_EQ(is_working_perch(c.id, c.state, c.self), c.working)
        << c.id << " self " << (c.self ? *c.self : "(none)");
  }
}

// Builds a row with a fixed started time so rendered tables compare exactly; id is both the row
// key and info.vurn_id.
PerchRow row(std::string id, PerchState state, PidValue pid, std::string session, bool online) {
  InfoJson info;
  info.vurn_id = id;
  info.started = "2026-01-01 00:00:00 PST";
  info.mode = "listen";
  info.pid = std::move(pid);
  info.session_id = std::move(session);
  info.state = state;
  return PerchRow{std::move(id), std::move(info), online};
}

TEST(PerchTable, AlignsColumnsUnderAHeader) {
  const std::string table = render_perch_table({
      row("alpha", PerchState::Live, PidValue::number(1234), "sid-1", true),
      row("b", PerchState::Listener, PidValue::text("BUSY"), "", false),
      row("\xc3\xa9t\xc3\xa9", PerchState::Working, PidValue::number(7), "s", true),
  });
  // Each column but the last is padded to its widest cell plus two spaces, so ID is 7 wide from
  // "alpha"; the three-letter accented id counts as 3 characters, not 5 bytes, and gets 4 spaces;
  // an empty session prints "-" and a text pid prints as it is.
  EXPECT_EQ(table,
            "ID     STATE     ONLINE  PID   SESSION  STARTED\n"
            "alpha  live      yes     1234  sid-1    2026-01-01 00:00:00 PST\n"
            "b      listener  no      BUSY  -        2026-01-01 00:00:00 PST\n"
            "\xc3\xa9t\xc3\xa9    working   yes     7     s        2026-01-01 00:00:00 PST\n");
}

TEST(RebootText, PollCommandFollowsTheRecordedState) {
  // Live and Psyche add their own mode flag; Listener and no recorded state give the plain listen
  // command.
  EXPECT_EQ(poll_command_line("alpha", PerchState::Live), "vurn poll alpha listen --live");
  EXPECT_EQ(poll_command_line("alpha-psyche", PerchState::Psyche),
            "vurn poll alpha-psyche listen --psyche");
  EXPECT_EQ(poll_command_line("inbox", PerchState::Listener), "vurn poll inbox listen");
  EXPECT_EQ(poll_command_line("inbox", std::nullopt), "vurn poll inbox listen");
  // An id the shell would split or expand is quoted.
  EXPECT_EQ(poll_command_line("it's $x", PerchState::Listener), "vurn poll 'it'\\''s $x' listen");

  // The fields, as the stop texts below show them, are the id, listeners ended, listeners ended
  // hard, pids left running with their reason, and an error.
  const StopReport report{"alpha", {4321}, {}, {}, {}};
  // Live gets a third line about reviving; Listener gets only the stop line and the line to
  // register again.
  const auto live = reboot_lines(report, PerchState::Live);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0], "stopped alpha (ended listener 4321)");
  EXPECT_EQ(live[1], "register it again with: vurn poll alpha listen --live");
  EXPECT_NE(live[2].find("vurn live revive alpha"), std::string::npos);
  EXPECT_EQ(reboot_lines(report, PerchState::Listener).size(), 2u);
}

TEST(StopText, NamesWhatWasEndedAndWhatWasLeft) {
  // With nothing ended, left or failed, the summary is just the stop line with no parentheses.
  EXPECT_EQ(describe_stop({"a", {}, {}, {}, {}}), "stopped a");
  EXPECT_EQ(describe_stop({"a", {1, 2}, {5}, {"pid 3 is this process"}, {}}),
            "stopped a (ended listener 1; ended listener 2; ended listener 5 hard; left running: "
            "pid 3 is this process)");
  // A non-empty error field gives a could-not-stop line built from that error.
  EXPECT_EQ(describe_stop({"a", {}, {}, {}, "cannot remove /x/ready: Permission denied"}),
            "could not stop a: cannot remove /x/ready: Permission denied");
}

class StopPerch : public test::TempHomeTest {};

// This test process is "vurn_tests", a name a vurn listener could have: only
// the own-process rule keeps the stop from ending it.
TEST_F(StopPerch, NeverEndsTheCallingProcess) {
  const std::uint32_t self = util::current_pid();
  const auto dir = common::perch_dir("mine").value();
  std::filesystem::create_directories(dir);
  // The perch records this process's own pid as a Live listener, with a ready marker and a
  // registry row.
  ASSERT_TRUE(common::write_info(dir, InfoJson::make("mine", "listen", self, "", PerchState::Live,
                                                     std::nullopt, std::nullopt)));
  ASSERT_TRUE(util::touch_file(dir / "ready"));
  ASSERT_TRUE(common::register_agent("mine", "127.0.0.1:9", common::vurnery_dir().value()));

  // The caller is never ended: nothing is in ended, and its pid is in left with a reason naming
  // this process.
  const StopReport report = stop_perch("mine");
  EXPECT_TRUE(report.ended.empty());
  ASSERT_EQ(report.left.size(), 1u);
  EXPECT_NE(report.left[0].find("this process"), std::string::npos);
  // Still in the registry: the listener that holds the row is still running.
  EXPECT_EQ(common::lookup_pid("mine", common::vurnery_dir().value()), self);
  // The ready marker is still removed and the info record kept, even though the process was left
  // running.
  EXPECT_FALSE(util::exists(dir / "ready"));
  EXPECT_TRUE(common::read_info(dir));
}

}  // namespace
}  // namespace vurn
