// The built `vurn plugin-session-start` and `vurn session-resume` as Claude
// Code runs them: the session's environment file, the perch record's session
// id, the session-start text, and the control message a cleared or compacted
// live Self sends its Psyche.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/perch_home.h"
#include "hooks/session_resume.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/poll_registered.h"
#include "support/spooled.h"
#include "support/streaming_child.h"
#include "support/text_of.h"
#include "support/working_dir.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/slashes.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::PerchState;
using common::PidValue;

// A well-formed id that each test records as the new session.
constexpr const char* kNew = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// A second well-formed id: the prior session in the control-message tests, and the second new
// session in the record refresh.
constexpr const char* kPrior = "12345678-1234-1234-1234-123456789012";
// The fixture's home has no settings file, so the settings sync of every
// session start says so and changes nothing.
constexpr const char* kNoSettings = "[vurn] settings.json sync: file missing, skipping\n";

// Builds a SessionStart hook input; `source` is left out when empty. `more` is raw JSON spliced
// before the closing brace, so it must start with a comma. For example, input_for("x", "clear")
// gives
// {"session_id":"x","transcript_path":"/t.jsonl","cwd":"/repo","hook_event_name":"SessionStart","source":"clear"}.
std::string input_for(const std::string& session, const std::string& source = {},
                      const std::string& more = {}) {
  std::string j = R"({"session_id":")" + session +
                  R"(","transcript_path":"/t.jsonl","cwd":"/repo",)"
                  R"("hook_event_name":"SessionStart")";
  if (!source.empty()) j += R"(,"source":")" + source + "\"";
  return j + more + "}";
}

class SessionStart : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    // A team name set outside the test would turn each clear or compact into the resume flow (see
    // the team cases below), so it is unset here.
    env.set("CLAUDE_CODE_TEAM_NAME", std::nullopt);
    env_file = home() / "session-env" / "sessionstart-hook-1.sh";
    // Only the directory is made; the file starts absent, and env_text reads that as empty.
    fs::create_directories(env_file.parent_path());
    env.set("CLAUDE_ENV_FILE", util::to_utf8(env_file));
    // The settings sync reads and writes below this home, never the user's.
    env.set("USERPROFILE", util::to_utf8(home()));
  }

  test::ProcessResult start(const std::string& input) {
    return vurn({"plugin-session-start"}, input);
  }

  std::string env_text() { return util::read_file(env_file).value_or(""); }

  // A record that cannot be read yields "<no record>", which no expected session id equals, so the
  // comparison fails with a readable value.
  std::string session_of(const std::string& id) {
    const auto info = common::read_info(common::perch_dir(id).value());
    return info ? info->session_id : "<no record>";
  }

  fs::path env_file;
  // Declared before in_project, so the directory exists before the working-directory change that
  // members' declaration order puts after it.
  test::TempDir project;
  // Files a hook writes in its working directory (the agent-id history) land here.
  test::WorkingDir in_project{project.path()};
};

TEST_F(SessionStart, PublishesTheProgramAndTheSessionInTheEnvironmentFile) {
  // The earlier line must survive: the hook appends rather than replaces.
  ASSERT_TRUE(util::write_file(env_file, "export EARLIER=\"kept\"\n"));
  const auto r = start(input_for(kNew));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kNoSettings);

  // Expects the kept line plus three new lines: VURN, LIVE and VURN_SESSION_ID.
  const auto lines = test::lines_of(env_text());
  ASSERT_EQ(lines.size(), 4u) << env_text();
  EXPECT_EQ(lines[0], "export EARLIER=\"kept\"");
  const std::string vurn_prefix = "export VURN=\"";
  ASSERT_TRUE(lines[1].starts_with(vurn_prefix) && lines[1].ends_with("\"")) << lines[1];
  // Cuts out the text between the prefix and the final quote. For example, for `export
  // VURN="/b/vurn"` (21 characters) this is substr(13, 21 - 13 - 1 = 7), which gives "/b/vurn".
  const std::string exe =
      lines[1].substr(vurn_prefix.size(), lines[1].size() - vurn_prefix.size() - 1);
  // The written path must use forward slashes only, while still naming the built binary.
  EXPECT_EQ(exe.find('\\'), std::string::npos) << exe;
  EXPECT_TRUE(fs::equivalent(util::u8path(exe), test::bin_path("vurn"))) << exe;
  EXPECT_EQ(lines[2], "export LIVE=\"" + exe + " live\"");
  EXPECT_EQ(lines[3], std::string("export VURN_SESSION_ID=\"") + kNew + "\"");
}

// The hook is run from the 1.10.0 directory of a plugin cache that also holds 1.10.1. The test
// expects a note about the upgrade on standard error and the newer path in every exported line.
TEST_F(SessionStart, AnEnvironmentFileWithoutAFinalLineFeedGetsWholeLinesOnTheNewVersion) {
  // The hook runs from version 1.10.0 of Claude Code's plugin cache, which
  // also holds the newer 1.10.1.
  const fs::path plugin = home() / "cache" / "dornik" / "vorq";
  const fs::path name = test::bin_path("vurn").filename();
  fs::create_directories(plugin / "1.10.0");
  fs::create_directories(plugin / "1.10.1");
  std::error_code ec;
  fs::create_hard_link(test::bin_path("vurn"), plugin / "1.10.0" / name, ec);
  // A hard link can fail, for instance across devices; a copy at the same path serves the test
  // equally.
  if (ec) fs::copy_file(test::bin_path("vurn"), plugin / "1.10.0" / name);
  // The newer file is not a program. Only its path is expected in the environment file.
  ASSERT_TRUE(util::write_file(plugin / "1.10.1" / name, "the newer program"));
  // The user's last line has no line feed.
  ASSERT_TRUE(util::write_file(env_file, "export VURNISH=1"));

  const auto r =
      test::run_process(plugin / "1.10.0" / name, {"plugin-session-start"}, input_for(kNew));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("upgrading from 1.10.0 to 1.10.1"), std::string::npos) << r.err;
  // The expected path is in forward slashes, as in the environment-file test above.
  const std::string newer = util::to_forward_slashes(plugin / "1.10.1" / name);
  EXPECT_EQ(env_text(), "export VURNISH=1\nexport VURN=\"" + newer + "\"\nexport LIVE=\"" + newer +
                            " live\"\nexport VURN_SESSION_ID=\"" + kNew + "\"\n");
}

TEST_F(SessionStart, TheSessionIdIsQuotedForTheShell) {
  // The id a\"b$c`d: a backslash, a double quote, a dollar sign, a backquote.
  (void)start(input_for(R"(a\\\"b$c`d)"));
  const auto lines = test::lines_of(env_text());
  // The file started absent, so only the three new lines are expected.
  ASSERT_EQ(lines.size(), 3u) << env_text();
  // Each of backslash, double quote, dollar sign and backquote gets a backslash in front, inside
  // double quotes.
  EXPECT_EQ(lines[2], R"(export VURN_SESSION_ID="a\\\"b\$c\`d")");
}

// Rejected inputs in turn: empty, not JSON, no key, an empty id, a numeric id, invalid UTF-8, and
// a duplicated key. Each must still exit 0 and write VURN and LIVE, but no session line and no
// change to the record.
TEST_F(SessionStart, AnInputWithoutASessionIdChangesNoRecordAndNamesNoSession) {
  add({.id = "mine", .session = "prior-uuid", .parent_pid = own_session()});
  for (const std::string& input :
       std::vector<std::string>{"", "not json", "{}", R"({"session_id":""})", R"({"session_id":7})",
                                std::string(R"({"session_id":"a)") + "\xff" + R"("})",
                                R"({"session_id":"a","session_id":"b"})"}) {
    // Emptied each round, so the count of two lines is this run's alone.
    ASSERT_TRUE(util::write_file(env_file, ""));
    const auto r = start(input);
    EXPECT_EQ(r.exit_code, 0) << input;
    EXPECT_EQ(r.err, kNoSettings) << input;
    EXPECT_EQ(test::lines_of(env_text()).size(), 2u) << input << ": " << env_text();
    EXPECT_EQ(env_text().find("VURN_SESSION_ID"), std::string::npos) << input;
    EXPECT_EQ(session_of("mine"), "prior-uuid") << input;
    // The session-resume text still comes.
    EXPECT_EQ(r.out, hooks::active_perch_block("mine", false)) << input;
  }
}

// Only the perch whose parent_pid is this process and whose state is the default one takes the new
// session. The perch of another process and the Psyche perch of this same process keep their ids.
TEST_F(SessionStart, RecordsTheNewSessionInThePerchOfTheCallingSession) {
  add({.id = "mine", .session = "prior-uuid", .parent_pid = own_session()});
  add({.id = "other", .session = "other-uuid", .parent_pid = own_session() + 1});
  // A companion perch of the same process never takes the Self's session.
  add({.id = "mine-psyche",
       .state = PerchState::Psyche,
       .session = "psyche-uuid",
       .parent_pid = own_session()});
  const auto r = start(input_for(kNew, "startup"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(session_of("mine"), kNew);
  EXPECT_EQ(session_of("other"), "other-uuid");
  EXPECT_EQ(session_of("mine-psyche"), "psyche-uuid");
  EXPECT_EQ(r.out, hooks::active_perch_block("mine", false));

  // Without an environment file the record is refreshed all the same.
  env.set("CLAUDE_ENV_FILE", std::nullopt);
  EXPECT_EQ(start(input_for(kPrior, "startup")).exit_code, 0);
  EXPECT_EQ(session_of("mine"), kPrior);
}

// `claude --resume` runs the same session in a new process: its perch,
// found by the session id, follows it, so the resume text (which belongs to
// the caller's process) and every later lookup by process find it again.
TEST_F(SessionStart, AResumedSessionInANewProcessTakesItsPerchAlong) {
  // The process of the session before: one that no longer runs.
  constexpr std::uint32_t kEnded = 4294967294u;
  add({.id = "mine", .session = kNew, .parent_pid = kEnded});
  add({.id = "theirs", .session = kPrior, .parent_pid = kEnded});
  // Reads the process a perch is recorded under; the record is assumed to exist.
  const auto owner = [](const std::string& id) {
    return common::read_info(common::perch_dir(id).value())->parent_pid;
  };
  // Before: nothing of the resumed process's own.
  EXPECT_EQ(vurn({"session-resume"}).out, "");

  // With source "resume", the perch whose session id matches kNew is moved to this process. The
  // one with a different session stays under the ended process.
  const auto r = start(input_for(kNew, "resume"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(owner("mine"), own_session());
  EXPECT_EQ(session_of("mine"), kNew);
  EXPECT_EQ(owner("theirs"), kEnded);
  EXPECT_EQ(r.out, hooks::active_perch_block("mine", false));
}

// Each of clear and compact, on a Live perch of this process, must print only the re-orientation
// text and spool one control message naming the prior session and the source.
TEST_F(SessionStart, AClearedLiveSelfAsksItsPsycheForABriefOfThePriorSession) {
  for (const char* source : {"clear", "compact"}) {
    // Re-added each round, because the round before recorded kNew over kPrior.
    add({.id = "self", .state = PerchState::Live, .session = kPrior, .parent_pid = own_session()});
    ASSERT_TRUE(
        util::write_file(common::psyche_dir().value() / "self.md", "## Status\nmid-task\n"));
    const auto r = start(input_for(kNew, source));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, kNoSettings) << source;
    // The re-orientation alone: no session-resume text.
    EXPECT_EQ(r.out, hooks::reorientation_text("self", true)) << source;
    EXPECT_EQ(session_of("self"), kNew) << source;

    // Nobody listens on the Psyche perch: the message waits in its spool.
    const auto spooled = test::spooled("self-psyche");
    ASSERT_EQ(spooled.size(), 1u) << source;
    EXPECT_EQ(spooled[0].from_id, "self");
    EXPECT_EQ(spooled[0].body, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPrior +
                                   " forward_to_self=true source=" + source);
    // Removes the Psyche perch, so the next round again expects exactly one spooled message.
    fs::remove_all(common::perch_dir("self-psyche").value());
  }
}

// With a Psyche poll listening, the control message arrives as one event line and nothing is left
// in the spool.
TEST_F(SessionStart, TheControlMessageReachesAListeningPsycheAsOneEvent) {
  add({.id = "self", .state = PerchState::Live, .session = kPrior, .parent_pid = own_session()});
  auto psyche = test::StreamingChild::start(test::bin_path("vurn"),
                                            {"poll", "self-psyche", "listen", "--psyche"});
  ASSERT_TRUE(psyche);
  // Until the listener is registered, the message would go to the spool instead, as in the test
  // above.
  ASSERT_TRUE(test::poll_registered(*psyche, "self-psyche", 60s)) << psyche->err_text();

  const auto r = start(input_for(kNew, "compact"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<velmora-reorientation id=\"self\" live=\"true\">")) << r.out;
  EXPECT_EQ(psyche->read_line(60s),
            std::string(R"(<EVENT type="msg" from="self">FIRE_ECHO_COMMUNE_NOW prior_session=)") +
                kPrior + " forward_to_self=true source=compact</EVENT>");
  EXPECT_EQ(test::spooled("self-psyche").size(), 0u);
  psyche->kill();
}

// "prior-uuid" lacks the id shape, so the message is skipped with a note on standard error and no
// Psyche perch appears. The new session is still recorded.
TEST_F(SessionStart, APriorIdOfTheWrongShapeIsNeverSent) {
  add({.id = "self",
       .state = PerchState::Live,
       .session = "prior-uuid",
       .parent_pid = own_session()});
  const auto r = start(input_for(kNew, "clear"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, hooks::reorientation_text("self", true));
  EXPECT_EQ(r.err, std::string(kNoSettings) + "[FIRE-EC] malformed prior_session, skipping\n");
  EXPECT_FALSE(fs::exists(common::perch_dir("self-psyche").value()));
  EXPECT_EQ(session_of("self"), kNew);

  // A record without a session id gives no prior id: nothing to brief, nothing said.
  add({.id = "self", .state = PerchState::Live, .session = "", .parent_pid = own_session()});
  const auto again = start(input_for(kNew, "clear"));
  EXPECT_EQ(again.out, hooks::reorientation_text("self", true));
  EXPECT_EQ(again.err, kNoSettings);
  EXPECT_FALSE(fs::exists(common::perch_dir("self-psyche").value()));
}

TEST_F(SessionStart, AClearedListenerIsReorientedAndNoMessageGoesOut) {
  // The perch has the default state rather than Live: it is re-oriented with live=false, and no
  // message is sent.
  add({.id = "mine", .session = kPrior, .parent_pid = own_session()});
  const auto r = start(input_for(kNew, "clear"));
  EXPECT_EQ(r.out, hooks::reorientation_text("mine", false));
  EXPECT_EQ(r.err, kNoSettings);
  EXPECT_FALSE(fs::exists(common::perch_dir("mine-psyche").value()));
}

// The sources other than lower-case clear and compact, a missing source, any agent_type key (even
// an empty one), a team name (even an empty one), and a duplicated source key all fall back to the
// resume text. That text is the Live block plus the orphan warning.
TEST_F(SessionStart, WhenNoReorientationAppliesTheSessionResumeTextComes) {
  add({.id = "self", .state = PerchState::Live, .session = kPrior, .parent_pid = own_session()});
  const std::string resume =
      hooks::active_perch_block("self", true) + hooks::orphan_warning_block("self");
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> team;
  } cases[] = {
      {"startup", input_for(kNew, "startup"), std::nullopt},
      {"resume", input_for(kNew, "resume"), std::nullopt},
      {"no source", input_for(kNew), std::nullopt},
      {"Clear", input_for(kNew, "Clear"), std::nullopt},
      {"agent type", input_for(kNew, "clear", R"(,"agent_type":"psyche")"), std::nullopt},
      {"empty agent type", input_for(kNew, "compact", R"(,"agent_type":"")"), std::nullopt},
      {"team", input_for(kNew, "clear"), std::string("crew")},
      {"empty team name", input_for(kNew, "compact"), std::string()},
      {"two sources", input_for(kNew, "clear", R"(,"source":"clear")"), std::nullopt},
  };
  for (const Case& c : cases) {
    // std::nullopt unsets the variable, so each case sees only its own team value.
    env.set("CLAUDE_CODE_TEAM_NAME", c.team);
    const auto r = start(c.input);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, resume) << c.what;
    EXPECT_EQ(r.err, kNoSettings) << c.what;
    EXPECT_FALSE(fs::exists(common::perch_dir("self-psyche").value())) << c.what;
  }
}

// A perch with no recorded process is not chosen for re-orientation, and its session is left as it
// was. The resume text still lists it.
TEST_F(SessionStart, AClearWithoutAPerchOfTheSessionRunsTheResumeFlow) {
  // Not found for the re-orientation (no recorded process), yet shown.
  add({.id = "loose", .session = "someone"});
  const auto r = start(input_for(kNew, "clear"));
  EXPECT_EQ(r.out, hooks::active_perch_block("loose", false));
  EXPECT_EQ(session_of("loose"), "someone");
}

TEST_F(SessionStart, TheReorientedPerchIsTheOneNamedBySessionVariable) {
  add({.id = "named", .session = "old-session"});
  add({.id = "mine", .session = kPrior, .parent_pid = own_session()});
  // A VURN_SESSION_ID that matches a record's session picks that perch over the one of the calling
  // process.
  env.set("VURN_SESSION_ID", "old-session");
  EXPECT_EQ(start(input_for(kNew, "clear")).out, hooks::reorientation_text("named", false));

  // A variable no record names falls back to the calling session's perch,
  // whose record keeps the session id just recorded.
  env.set("VURN_SESSION_ID", "gone-session");
  EXPECT_EQ(start(input_for(kNew, "clear")).out, hooks::reorientation_text("mine", false));
  EXPECT_EQ(session_of("mine"), kNew);
  EXPECT_EQ(session_of("named"), "old-session");
}

TEST_F(SessionStart, AnEnvironmentFileThatCannotBeWrittenSkipsOnlyItsLines) {
  add({.id = "mine", .session = kPrior, .parent_pid = own_session()});
  // The first path is a directory and the second lies in a missing directory, so neither can be
  // written as a file.
  for (const fs::path& bad : {home() / "session-env", home() / "missing-dir" / "env.sh"}) {
    env.set("CLAUDE_ENV_FILE", util::to_utf8(bad));
    const auto r = start(input_for(kNew, "startup"));
    EXPECT_EQ(r.exit_code, 0) << bad;
    // With an unwritable file, standard error is expected to be entirely empty, without even the
    // settings note.
    EXPECT_EQ(r.err, "") << bad;
    EXPECT_EQ(r.out, hooks::active_perch_block("mine", false)) << bad;
    EXPECT_EQ(session_of("mine"), kNew);
    // Restores kPrior, so the next path again shows the record changing to kNew.
    add({.id = "mine", .session = kPrior, .parent_pid = own_session()});
  }
}

TEST_F(SessionStart, AReaderGoneFromStandardOutputStillGetsTheRecordRefreshed) {
  add({.id = "mine", .session = kPrior, .parent_pid = own_session()});
  // Standard output is never read here, yet the record and the environment file must still be
  // updated.
  const auto r = test::run_process_unread(test::bin_path("vurn"), {"plugin-session-start"},
                                          input_for(kNew, "startup"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(session_of("mine"), kNew);
  EXPECT_NE(env_text().find(kNew), std::string::npos);
}

// Reuses the session-start fixture (home, environment file, project directory) for the
// session-resume hook.
class SessionResume : public SessionStart {};

TEST_F(SessionResume, PrintsTheBlocksOfTheSessionsPerchesAndReattachesLiveOnes) {
  // A Live perch recorded under this process's pid, with a memformat file and a state file beside
  // it.
  add({.id = "alpha",
       .state = PerchState::Live,
       .pid = PidValue::number(own_session()),
       .parent_pid = own_session()});
  ASSERT_TRUE(util::write_file(common::psyche_dir().value() / "alpha-memformat.xml", "<fmt/>\n"));
  ASSERT_TRUE(util::write_file(common::psyche_dir().value() / "alpha.md",
                               "## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\n"));
  const auto r = vurn({"session-resume"}, input_for(kNew, "resume"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the Status section of the state file is expected, wrapped after the memformat; the Pulse
  // Log section is left out.
  EXPECT_EQ(r.out,
            hooks::active_perch_block("alpha", true) +
                "<psyche-context id=\"alpha\">\n<memformat>\n<fmt/>\n</memformat>\n\n## Status\n"
                "running</psyche-context>\n");
  // The history is written relative to the working directory, which the fixture set to the project
  // directory.
  const auto history = util::read_file(project.path() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_TRUE(history.has_value());
  EXPECT_NE(history->find("\"alpha\""), std::string::npos) << *history;
  // session-resume only reads: no environment file lines, no record change.
  EXPECT_EQ(env_text(), "");
  EXPECT_EQ(session_of("alpha"), "");
}

}  // namespace
}  // namespace vurn
