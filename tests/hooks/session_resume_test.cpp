/*
 * Tests the text a resumed session is given about its perches. active_perch_block,
 * orphan_warning_block, stored_context_block and reorientation_text must each produce an exact
 * block. active_perch_context must assemble those blocks for the ready perches tied to the caller
 * process. Listener and capsule perches get the listener form and live perches the live form. A
 * live perch also gets its stored Psyche context, if any, and an orphan warning when its pid is
 * not a running number. The ActivePerches fixture writes records straight into a temporary data
 * home. The tests also check that re-attaching live perches records their ids without setting a
 * last-used id.
 */
#include "hooks/session_resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "store/agent_ids.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "support/working_dir.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

// Puts a newline after every given line, the last one included, to match how each block ends.
std::string lines(std::initializer_list<const char*> each) {
  std::string out;
  for (const char* line : each) (out += line) += '\n';
  return out;
}

// The two forms differ by whether the perch is live, and the perch id appears in the header, in
// the quoted name and in the command lines.
TEST(ActivePerchBlock, ListenerAndLiveFormsAreExact) {
  EXPECT_EQ(
      active_perch_block("foo", false),
      lines(
          {R"(<vurn-active-perch id="foo" live="false">)",
           R"(You have an active vurn listener running as "foo".)", "", "Key commands:",
           "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vurn_messages> XML "
           "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VURN reply.",
           "- Send messages: $VURN deliver <target> foo or $VURN send <target> foo",
           "- List active agents: $VURN list", "- Stop listening: /vorq:listen-stop foo", "",
           "DO NOT run /vorq:listen -- your listener is already active.", "</vurn-active-perch>"}));
  EXPECT_EQ(
      active_perch_block("foo", true),
      lines(
          {R"(<vurn-active-perch id="foo" live="true">)",
           R"(You have an active live agent session running as "foo".)", "",
           "You are Self. Your Psyche (foo-psyche) monitors you in the background.", "",
           "Key commands:", "- Send context updates: $LIVE commune foo <message>",
           "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vurn_messages> XML "
           "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VURN reply.",
           "- Send messages: $VURN deliver <target> foo or $VURN send <target> foo",
           "- Schedule reminders: $VURN new-alarm foo <time> -- <message>",
           "- Save context: $LIVE context-save foo <summary>",
           "- Stop session: /vorq:live-stop foo", "",
           "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.",
           "Wait for user input or a background task to complete.", "",
           "DO NOT run /vorq:live or /vorq:listen -- your session is already active.",
           "</vurn-active-perch>"}));
}

TEST(OrphanWarning, IsExact) {
  EXPECT_EQ(
      orphan_warning_block("foo"),
      lines(
          {R"(<vurn_orphan_warning id="foo">)",
           "Your live perch exists but has no active poll listener. Messages will be queued but not "
           "delivered until you re-poll.",
           "",
           "To resume listening (primary): run this via the Monitor tool with persistent: true and "
           "description [INCOMING VURN]:",
           "$VURN poll foo listen --live",
           "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
           "message.",
           "", "Or revive the full live session (restarts Psyche too):", "$LIVE revive foo",
           "</vurn_orphan_warning>"}));
}

// Trailing white space of any Unicode kind is cut, while leading space and a zero-width space
// stay. The text follows the opening tag's newline and runs straight into the closing tag. An
// empty or all-blank payload therefore gives an opening line followed directly by the closing tag.
TEST(StoredContextBlock, CutsTrailingWhiteSpaceOfEveryKind) {
  struct Case {
    std::string payload;
    std::string inside;
  } cases[] = {
      {"## Status\nrunning\n", "## Status\nrunning"},
      {"ctx \t\r\n\n  \n", "ctx"},
      // No-break space, next line, ideographic space, line separator.
      {"ctx\xc2\xa0\xc2\x85\xe3\x80\x80\xe2\x80\xa8\n", "ctx"},
      // A zero-width space is no white space; leading white space stays.
      {"  ctx\xe2\x80\x8b\n", "  ctx\xe2\x80\x8b"},
      {"\xe6\x9d\xb1\xe4\xba\xac \n", "\xe6\x9d\xb1\xe4\xba\xac"},
      {" \n\t", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_context_block("foo", c.payload),
              "<psyche-context id=\"foo\">\n" + c.inside + "</psyche-context>\n")
        << c.payload;
  }
}

// A data home whose perches belong, or not, to the session of Claude Code
// process `caller`.
class ActivePerches : public test::TempHomeTest {
 protected:
  static constexpr std::uint32_t kEndedPid = 4000000000u;

  struct Perch {
    std::string id;
    common::PerchState state = common::PerchState::Listener;
    // By default a record holds the text BUSY as its pid rather than a number, and the liveness
    // check below never accepts it.
    common::PidValue pid = common::PidValue::text("BUSY");
    std::optional<std::uint32_t> parent_pid{};
    bool ready = true;
  };

  // Writes the record with the given state, pid and parent. The ready file is what marks the perch
  // as in service.
  void add(const Perch& p) {
    const fs::path dir = common::perch_dir(p.id).value();
    fs::create_directories(dir);
    auto info =
        common::InfoJson::make(p.id, "listen", 0, "sid", p.state, p.parent_pid, std::nullopt);
    info.pid = p.pid;
    ASSERT_TRUE(common::write_info(dir, info));
    if (p.ready) {
      ASSERT_TRUE(util::touch_file(common::ready_path(dir)));
    }
  }

  // This test process's own pid, which is certain to be running.
  common::PidValue running() const { return common::PidValue::number(util::current_pid()); }

  /// The Claude Code process of the session asking; any number will do.
  static constexpr std::uint32_t caller = 4242;
  test::TempDir project;
};

TEST_F(ActivePerches, EachPerchOfTheSessionGetsItsBlocksInListingOrder) {
  using common::PerchState;
  add({.id = "listening", .pid = running(), .parent_pid = caller});
  add({.id = "live-running", .state = PerchState::Live, .pid = running(), .parent_pid = caller});
  add({.id = "live-busy", .state = PerchState::Live, .parent_pid = caller});
  add({.id = "no-parent", .state = PerchState::Capsule});
  // Only live-busy has a stored Psyche context, so only its block is followed by one.
  ASSERT_TRUE(
      util::write_file(common::psyche_dir().value() / "live-busy.md", "## Status\nbusy\n\n\n"));

  // Nothing for these.
  add({.id = "ended", .pid = common::PidValue::number(kEndedPid), .parent_pid = caller});
  // Stopped or signed off: out of service, whatever pid its record keeps.
  add({.id = "stopped", .parent_pid = caller, .ready = false});
  add({.id = "live-stopped", .state = PerchState::Live, .parent_pid = caller, .ready = false});
  add({.id = "stopped-running", .pid = running(), .parent_pid = caller, .ready = false});
  // Its parent is a process other than the caller, so it belongs to another session.
  add({.id = "other-session", .parent_pid = caller + 1});
  // Working, Psyche, Spine and Touch perches get no block even when ready and parented by the
  // caller.
  add({.id = "foo-w1", .state = PerchState::Working, .parent_pid = caller});
  add({.id = "live-running-psyche", .state = PerchState::Psyche, .parent_pid = caller});
  add({.id = "spine", .state = PerchState::Spine, .parent_pid = caller});
  add({.id = "touch", .state = PerchState::Touch, .parent_pid = caller});
  // A perch directory with no record and one whose record is cut short are both skipped.
  fs::create_directories(common::perch_dir("no-record").value());
  fs::create_directories(common::perch_dir("torn").value());
  ASSERT_TRUE(
      util::write_file(common::perch_dir("torn").value() / "info.json", R"({"vurn_id":"torn",)"));

  std::string expected;
  // Expectations are built in the order the directory listing returns, because the blocks come out
  // in that order, not sorted.
  for (const auto& entry : fs::directory_iterator(common::vurnery_dir().value())) {
    const std::string id = entry.path().filename().string();
    if (id == "listening") expected += active_perch_block(id, false);
    if (id == "no-parent") expected += active_perch_block(id, false);
    if (id == "live-running") expected += active_perch_block(id, true);
    // live-busy's pid is the text BUSY, so its context block is followed by an orphan warning.
    // live-running has a running pid and gets no warning.
    if (id == "live-busy") {
      expected += active_perch_block(id, true) + stored_context_block(id, "## Status\nbusy") +
                  orphan_warning_block(id);
    }
  }
  // The working directory is moved into an empty project so the test can see what is written under
  // it.
  const test::WorkingDir in_project(project.path());
  EXPECT_EQ(active_perch_context(caller), expected);

  // The live perches are re-attached; that changes no last-used id.
  const auto history = common::read();
  EXPECT_EQ(history.last_used, "");
  std::vector<std::string> ids;
  for (const auto& e : history.ids) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  // Only the two live perches are recorded; the listener and the capsule are not.
  EXPECT_EQ(ids, (std::vector<std::string>{"live-busy", "live-running"}));
}

TEST_F(ActivePerches, AListenerAloneWritesNoHistory) {
  add({.id = "listening", .pid = running(), .parent_pid = caller});
  const test::WorkingDir in_project(project.path());
  EXPECT_EQ(active_perch_context(caller), active_perch_block("listening", false));
  // No history directory appears in the project when the only active perch is a listener.
  EXPECT_FALSE(fs::exists(project.path() / ".claude"));
}

TEST_F(ActivePerches, NothingWithoutPerchesOrADataHome) {
  const test::WorkingDir in_project(project.path());
  EXPECT_EQ(active_perch_context(caller), "");
  // VORQ_HOME now points below a regular file, so the data home cannot exist. The result is still
  // an empty string rather than an error.
  env.set("VORQ_HOME", util::to_utf8(home() / "file" / "below"));
  ASSERT_TRUE(util::write_file(home() / "file", "x"));
  EXPECT_EQ(active_perch_context(caller), "");
}

TEST_F(ActivePerches, PidAliveNeedsARunningNumericPid) {
  add({.id = "running", .pid = running()});
  add({.id = "busy"});
  add({.id = "ended", .pid = common::PidValue::number(kEndedPid)});
  EXPECT_TRUE(perch_pid_alive("running"));
  EXPECT_FALSE(perch_pid_alive("busy"));
  EXPECT_FALSE(perch_pid_alive("ended"));
  // An id with no perch and an id holding a parent step are both reported as not alive.
  EXPECT_FALSE(perch_pid_alive("missing"));
  EXPECT_FALSE(perch_pid_alive("../running"));
}

TEST_F(ActivePerches, ReorientationNamesThePerchAndForALiveOneItsContext) {
  const std::string listener = reorientation_text("foo", false);
  EXPECT_TRUE(listener.starts_with("<velmora-reorientation id=\"foo\" live=\"false\">\n"))
      << listener;
  EXPECT_TRUE(listener.ends_with("</velmora-reorientation>\n")) << listener;
  // The listener's text includes the command to poll again as a listener.
  EXPECT_NE(listener.find("$VURN poll foo listen\n"), std::string::npos) << listener;

  ASSERT_TRUE(
      util::write_file(common::psyche_dir().value() / "foo.md", "## Status\nworking on it\n"));
  const std::string live = reorientation_text("foo", true);
  EXPECT_TRUE(live.starts_with("<velmora-reorientation id=\"foo\" live=\"true\">\n")) << live;
  EXPECT_NE(live.find("foo-psyche"), std::string::npos) << live;
  EXPECT_NE(live.find("echo_commune"), std::string::npos) << live;
  // Once a context is stored, the live text names the Psyche perch and the echo_commune event. Its
  // closing tag is followed directly by the stored context block.
  EXPECT_TRUE(live.ends_with("</velmora-reorientation>\n" +
                             stored_context_block("foo", "## Status\nworking on it\n")))
      << live;
}

}  // namespace
}  // namespace vurn::hooks
