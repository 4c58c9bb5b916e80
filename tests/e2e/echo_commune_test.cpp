// The built `_echo-commune` with the fake `claude` as its summariser: the
// briefs reach the Psyche's (and the Self's) stream unchanged, a summariser
// that fails, hangs or answers without a brief delivers nothing, the cursor
// settles as the excerpt's outcome says, and runs at once or ended half-way
// lose and double nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "echo/echo_commune.h"
#include "live/live_home.h"
#include "msg/delivery.h"
#include "store/agent_ids.h"
#include "store/claude_folders.h"
#include "store/commune_cursor.h"
#include "store/id_validate.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_claude.h"
#include "support/poll_registered.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/slashes.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The Self's session id. It names the transcript file and is passed as the session argument by
// default.
constexpr const char* kSession = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// Fixture running `_echo-commune` against a fake summariser. SetUp must run before any test
// helper, because it sets the environment the child processes inherit.
class EchoCommuneRun : public test::LiveHome {
 protected:
  void SetUp() override {
    LiveHome::SetUp();
    // CLAUDE_CONFIG_DIR points at a private temporary directory. VURN_SESSION_ID is set so the
    // test can check that the summariser's environment no longer carries it, and VURN_ECHO_COMMUNE
    // is cleared so the run starts unguarded.
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(claude_dir_.path()));
    env.set("VURN_SESSION_ID", "11111111-2222-3333-4444-555555555555");
    env.set("VURN_ECHO_COMMUNE", std::nullopt);
    const auto [name, value] = fake.env_entry();
    env.set(name.c_str(), value);
    // Puts the fake's bin directory first on PATH, so `claude` resolves to the fake. The separator
    // follows the platform's file-name rules.
    const std::string sep = common::windows_file_names() ? ";" : ":";
    env.set("PATH", util::to_utf8(fake.bin()) + sep + util::env_utf8("PATH").value_or(""));

    // The live Self working in the repository, and its Psyche's perch.
    add({.id = "self", .state = common::PerchState::Live, .session = kSession, .cwd = repo()});
    add({.id = "self-psyche", .state = common::PerchState::Psyche});
    // The transcript path the run is expected to derive: projects root, then the encoded
    // repository path, then the session id with a .jsonl suffix.
    transcript_ = common::claude_projects_root().value() / common::encode_project_path(repo()) /
                  (std::string(kSession) + ".jsonl");
  }

  /// One transcript line: an entry of `type` stamped `stamp` whose message
  /// content is `content`.
  static std::string line(const char* type, const std::string& stamp, json content) {
    // ordered_json keeps the keys as written, and the trailing newline makes each call one JSONL
    // record.
    return json{
               {"type", type}, {"timestamp", stamp}, {"message", {{"content", std::move(content)}}}}
               .dump() +
           "\n";
  }

  /// A transcript of `turns` exchanges, each a user prompt, a tool call, its
  /// result and an answer, stamped `age` seconds ago and on.
  void write_transcript(int turns, std::int64_t age) {
    // Each turn writes four lines and uses one timestamp. `at++` moves the stamp one second per
    // turn, so with age 100 the turns are stamped 100, 99 and 98 seconds ago. For three turns, 12
    // lines are written, and the first test expects the run to report lines=6.
    std::string text;
    std::int64_t at = util::now_secs() - age;
    for (int i = 0; i < turns; ++i) {
      const std::string stamp = common::utc_iso(at++);
      text += line("user", stamp, "question " + std::to_string(i));
      text +=
          line("assistant", stamp,
               json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", json::object()}}}));
      text += line("user", stamp,
                   json::array({{{"type", "tool_result"}, {"content", "secret tool output"}}}));
      text += line("assistant", stamp,
                   json::array({{{"type", "text"}, {"text", "answer " + std::to_string(i)}}}));
    }
    fs::create_directories(transcript_.parent_path());
    ASSERT_TRUE(util::write_file(transcript_, text));
  }

  /// `vurn poll self --live` for the Self's session, once it listens.
  static std::unique_ptr<test::StreamingChild> live_stream() {
    // Returns nullptr, after a non-fatal failure, when the child cannot start or does not register
    // within 60 seconds. Callers must check for nullptr.
    auto child = test::StreamingChild::start(test::bin_path("vurn"),
                                             {"poll", "self", "--live", "--session-id", kSession});
    if (!child) return nullptr;
    if (!test::poll_registered(*child, "self", 60s)) {
      ADD_FAILURE() << "poll did not register: " << child->err_text();
      return nullptr;
    }
    return child;
  }

  // The cursor is a seconds epoch stored for "self". It marks where the next excerpt begins.
  static void set_cursor(std::int64_t value) { common::write_last_commune_epoch("self", value); }
  static std::optional<std::int64_t> cursor() { return common::read_last_commune_epoch("self"); }

  // Arguments go in the order the command expects: flags first, then session, Self and Psyche. The
  // defaults are the valid ids set up in SetUp.
  test::ProcessResult echo(const std::vector<std::string>& flags, const std::string& self = "self",
                           const std::string& psyche = "self-psyche",
                           const std::string& session = kSession) {
    std::vector<std::string> args{"_echo-commune"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {session, self, psyche});
    return vurn(args);
  }

  // Lists the excerpt files still in the Psyche directory. Every finished or failed run is
  // expected to leave none.
  static std::vector<std::string> excerpts_left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(common::psyche_dir().value())) {
      const std::string name = util::to_utf8(e.path().filename());
      if (name.starts_with("echo-input-")) names.push_back(name);
    }
    return names;
  }

  // Each script() call queues one reply. The tests rely on the replies being used in the order
  // they were queued, one per summariser call.
  test::FakeClaude fake;
  fs::path transcript_;

 private:
  // Lives as long as the fixture, so the directory named by CLAUDE_CONFIG_DIR exists for every
  // child.
  test::TempDir claude_dir_;
};

/// The brief out of an envelope line, checked to be exactly the envelope the
/// run composes for it.
std::string brief_of(const std::string& line) {
  // Group 1 is the timestamp, which must parse as RFC 3339. Group 2 is the brief. On a mismatch,
  // the failure is recorded and an empty brief returned.
  const auto m = test::match_groups(
      line,
      R"re(<EVENT type="echo_commune" from="self-psyche" timestamp="([^"]*)" note="Echo commune brief — auto-fired">(.*)</EVENT>)re");
  if (!m) {
    ADD_FAILURE() << "not an echo_commune envelope: " << line;
    return {};
  }
  EXPECT_TRUE(common::parse_rfc3339((*m)[1]).has_value()) << (*m)[1];
  return (*m)[2];
}

TEST_F(EchoCommuneRun, BriefsReachThePsycheAndTheSelfStreamsUnchanged) {
  write_transcript(3, 100);
  // A cursor an hour back places the transcript, stamped about 100 seconds ago, inside the window.
  set_cursor(util::now_secs() - 3600);
  // The Self's own live stream, which records the working directory it runs in.
  auto psyche = stream_poll("self-psyche");
  auto self = live_stream();
  ASSERT_EQ(common::read_info(common::perch_dir("self").value())->cwd,
            std::optional<std::string>(util::to_forward_slashes(repo())));
  ASSERT_TRUE(psyche && self);
  // Two COMMUNE blocks with text outside them. Only the block contents become briefs, so "Two
  // matters." is dropped.
  fake.script(json{
      {"result",
       "Two matters.\n[COMMUNE]\nfirst brief\n[/COMMUNE]\n[COMMUNE]\nsecond & <b>\nline \"q\"\n[/COMMUNE]\n"}}
                  .dump());

  // Reading the clock on both sides of the run lets the test bound where the cursor lands.
  const std::int64_t before = util::now_secs();
  const auto run = echo({"--forward-to-self"});
  const std::int64_t after = util::now_secs();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(test::matches(
      run.out, R"(echo-commune: excerpt=ok bytes=\d+ lines=6 unreadable=0 briefs=2\n)"))
      << run.out;

  // The brief as the envelope carries it: & becomes &amp;, < and > become &lt; and &gt;, the line
  // break becomes <br>, and each " becomes &quot;.
  const std::string escaped_second = "second &amp; &lt;b&gt;<br>line &quot;q&quot;";
  // Both streams, the Psyche's and the Self's, must receive both briefs in order.
  for (auto* stream : {psyche.get(), self.get()}) {
    const auto first = stream->read_line(20s);
    const auto second = stream->read_line(20s);
    ASSERT_TRUE(first && second) << stream->err_text();
    EXPECT_EQ(brief_of(*first), "first brief");
    EXPECT_EQ(brief_of(*second), escaped_second);
  }

  // The summariser's command, where it ran and what it was told.
  const auto calls = fake.calls();
  // One summariser call serves both targets.
  ASSERT_EQ(calls.size(), 1u);
  const fs::path psyche_dir = common::psyche_dir().value();
  // The expected command is built with the same function the run uses, so only the arguments and
  // working directory are compared.
  const auto expected = echo::build_haiku_cmd(psyche_dir, util::to_utf8(psyche_dir),
                                              util::to_utf8(transcript_.parent_path()));
  EXPECT_EQ(calls[0].args, expected.args);
  EXPECT_TRUE(fs::equivalent(util::u8path(calls[0].cwd), psyche_dir)) << calls[0].cwd;
  // The summariser runs under the guard variable and without the Self's session id.
  EXPECT_EQ(calls[0].env_value("VURN_ECHO_COMMUNE"), std::optional<std::string>("1"));
  EXPECT_EQ(calls[0].env_value("VURN_SESSION_ID"), std::nullopt);
  // The prompt names its excerpt file, which must lie in the Psyche directory.
  const auto named = test::search_groups(calls[0].input, R"(\S*echo-input-\d+\.jsonl)");
  ASSERT_TRUE(named) << calls[0].input;
  EXPECT_TRUE(fs::equivalent(util::u8path((*named)[0]).parent_path(), psyche_dir)) << (*named)[0];
  EXPECT_TRUE(excerpts_left().empty()) << "the excerpt is removed after the run";

  // The window is consumed up to the moment it was cut, and the activity
  // recorded in the repository's history.
  ASSERT_TRUE(cursor().has_value());
  // The cursor advances to a time within the run, not to the newest transcript stamp.
  EXPECT_GE(*cursor(), before);
  EXPECT_LE(*cursor(), after);
  const auto history = common::read_from(repo() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_EQ(history.ids.size(), 1u);
  EXPECT_EQ(history.ids[0].id, "self");
  EXPECT_EQ(history.last_used, "");
  // With both streams listening, the briefs were delivered live and nothing waits in either spool.
  EXPECT_TRUE(test::spooled("self-psyche").empty());
  EXPECT_TRUE(test::spooled("self").empty());
}

// Without --forward-to-self, no stream is open here, so the Psyche's brief lands in its spool and
// the Self's spool stays empty.
TEST_F(EchoCommuneRun, WithoutForwardingOnlyThePsycheIsServed) {
  write_transcript(1, 50);
  fake.script(json{{"result", "[COMMUNE]only for the psyche[/COMMUNE]"}}.dump());
  const auto run = echo({});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto psyche = test::spooled_bodies("self-psyche");
  ASSERT_EQ(psyche.size(), 1u);
  EXPECT_EQ(brief_of(psyche[0]), "only for the psyche");
  EXPECT_TRUE(test::spooled("self").empty());
}

TEST_F(EchoCommuneRun, ASummariserWithoutAnAnswerLeavesTheWindowForTheNextRun) {
  struct Case {
    const char* what;
    // A case without a script is run with PATH pointing at an empty directory.
    std::optional<json> script;  // none: no `claude` on the search path
  };
  const std::vector<Case> cases = {
      {"error reply", json{{"is_error", true}, {"result", "[COMMUNE]Not logged in[/COMMUNE]"}}},
      {"failed status", json{{"result", "[COMMUNE]x[/COMMUNE]"}, {"exit", 3}}},
      {"crash after a reply", json{{"result", "[COMMUNE]x[/COMMUNE]"}, {"crash", true}}},
      {"garbage", json{{"stdout", "[COMMUNE]not json[/COMMUNE]"}}},
      {"nothing printed", json{{"stdout", ""}}},
      {"cut short",
       json{{"stdout", R"({"type":"result","is_error":false,"result":"[COMMUNE]x[/COM)"}}},
      {"claude missing", std::nullopt},
  };
  // One transcript serves every case. Each failing run is followed by a run that must cut the same
  // lines.
  write_transcript(2, 50);
  const std::string path = util::env_utf8("PATH").value_or("");
  const test::TempDir nothing_there;
  // Counts the Psyche's spooled briefs, which grow by one per case because the spool is never
  // drained.
  std::size_t briefs = 0;
  for (const Case& c : cases) {
    // The failing reply is queued only when there is one. The success reply is always queued next.
    // In "claude missing" no call is made, so the success reply serves the following run.
    if (c.script) fake.script(c.script->dump());
    fake.script(json{{"result", std::string("[COMMUNE]after ") + c.what + "[/COMMUNE]"}}.dump());
    set_cursor(1000);
    if (!c.script) env.set("PATH", util::to_utf8(nothing_there.path()));
    const auto failed = echo({"--forward-to-self"});
    // PATH is restored before any check, so a failed expectation cannot leave the next run without
    // the fake.
    env.set("PATH", path);
    EXPECT_EQ(failed.exit_code, 1) << c.what << ": " << failed.out << failed.err;
    EXPECT_NE(failed.err.find("echo-commune: the summariser "), std::string::npos)
        << c.what << ": " << failed.err;
    EXPECT_NE(failed.out.find("excerpt=ok"), std::string::npos) << c.what << ": " << failed.out;
    EXPECT_NE(failed.out.find("briefs=0"), std::string::npos) << c.what << ": " << failed.out;
    EXPECT_EQ(test::spooled("self-psyche").size(), briefs) << c.what;
    EXPECT_EQ(cursor(), 1000) << c.what << ": no answer was read, nothing is consumed";
    EXPECT_TRUE(excerpts_left().empty()) << c.what;

    // The next run is handed the same lines and its brief goes out.
    const auto next = echo({});
    EXPECT_EQ(next.exit_code, 0) << c.what << ": " << next.err;
    // The failed run's report up to " briefs=", holding its excerpt, byte and line counts. The
    // next run must report exactly the same counts with briefs=1, showing it cut the same window.
    const auto counts = failed.out.substr(0, failed.out.find(" briefs="));
    EXPECT_EQ(next.out, counts + " briefs=1\n") << c.what;
    const auto psyche = test::spooled_bodies("self-psyche");
    ASSERT_EQ(psyche.size(), ++briefs) << c.what;
    EXPECT_EQ(brief_of(psyche.back()), std::string("after ") + c.what);
    EXPECT_GT(cursor().value_or(0), 1000) << c.what;
  }
  EXPECT_TRUE(test::spooled("self").empty());
}

// The replies are an answer with no block, a block that is never closed, and a block holding only
// whitespace. All three are queued up front and used one per loop pass.
TEST_F(EchoCommuneRun, AnAnswerWithoutABriefConsumesTheWindowAndDeliversNothing) {
  const char* const replies[] = {"Nothing new to report.", "[COMMUNE]\nhalf a brief",
                                 "[COMMUNE]\n  \n[/COMMUNE]"};
  for (const char* reply : replies) fake.script(json{{"result", reply}}.dump());
  write_transcript(2, 50);
  for (const char* reply : replies) {
    set_cursor(1000);
    const auto run = echo({"--forward-to-self"});
    EXPECT_EQ(run.exit_code, 0) << reply << ": " << run.err;
    EXPECT_NE(run.out.find("excerpt=ok"), std::string::npos) << reply << ": " << run.out;
    EXPECT_NE(run.out.find("briefs=0"), std::string::npos) << reply << ": " << run.out;
    EXPECT_TRUE(test::spooled("self-psyche").empty()) << reply;
    EXPECT_TRUE(test::spooled("self").empty()) << reply;
    // A reply was read, so the window counts as consumed even though nothing was delivered.
    EXPECT_GT(cursor().value_or(0), 1000) << reply;
    EXPECT_TRUE(excerpts_left().empty()) << reply;
  }
  EXPECT_EQ(fake.calls().size(), std::size(replies));
  // Delivering no brief also writes no activity history.
  EXPECT_FALSE(util::exists(repo() / ".claude" / "LIVE_AGENT_IDS.json")) << "no brief, no activity";
}

// Calls run_echo_commune in process with a 3-second limit. The first reply is set to sleep for two
// minutes, and the second answers at once.
TEST_F(EchoCommuneRun, AHungSummariserIsKilledAtItsLimitAndTheNextRunHasItsWindow) {
  write_transcript(2, 50);
  set_cursor(1000);
  fake.script(json{{"result", "[COMMUNE]too late[/COMMUNE]"}, {"delay_ms", 120000}}.dump());
  fake.script(json{{"result", "[COMMUNE]in time[/COMMUNE]"}}.dump());
  std::vector<std::string> delivered;
  // Both calls use the same arguments, so the second run works on the same Self, Psyche and
  // session.
  const echo::EchoRunArgs args{false, true, kSession, "self", "self-psyche"};
  // Both sinks collect envelopes into one list, so its size counts deliveries to either target.
  const auto sink = [&](std::string_view, std::string_view e) { delivered.emplace_back(e); };
  const auto self_sink = [&](std::string_view, std::string_view, std::string_view e) {
    delivered.emplace_back(e);
  };
  const auto started = std::chrono::steady_clock::now();
  const auto report = echo::run_echo_commune(args, {.time_limit = 3s}, sink, self_sink);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // Finishing well under the two-minute delay shows the summariser was killed at the limit rather
  // than waited out.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(report->summarised);
  EXPECT_EQ(report->summariser_failure,
            std::optional<std::string>("no answer within the time limit"));
  EXPECT_TRUE(delivered.empty());
  // A run that timed out leaves the cursor where it was.
  EXPECT_FALSE(report->cursor_advanced);
  EXPECT_EQ(cursor(), 1000);
  EXPECT_TRUE(excerpts_left().empty());
  // The killed child is gone, not left sleeping.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The fake records its own pid in call-0's record.json.
  const auto record = util::read_file(fake.bin().parent_path() / "call-0" / "record.json");
  ASSERT_TRUE(record.has_value());
  const auto pid = json::parse(*record).value("pid", 0u);
  ASSERT_NE(pid, 0u);
  // (Wine's process table may show the ended child for a moment, and may
  // give its number to another test's process.)
  EXPECT_TRUE(test::eventually(30s, [&] { return test::gone_from_this_home(pid); }))
      << "the summariser " << pid << " still runs";

  // Two envelopes for one brief show that a delivery went through each sink. The source tag
  // matching the timed-out run's confirms the same transcript was read.
  const auto next = echo::run_echo_commune(args, {.time_limit = 60s}, sink, self_sink);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->summariser_failure, std::nullopt);
  EXPECT_EQ(echo::excerpt_source_tag(next->source), echo::excerpt_source_tag(report->source));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(brief_of(delivered[0]), "in time");
  EXPECT_GT(cursor().value_or(0), 1000);
}

TEST_F(EchoCommuneRun, ASummariserThatEndsWhileItsToolHoldsItsOutputIsReadAtOnce) {
  // The tool sleeps far past the time limit the run is given: a run that
  // waited for the end of its output would be killed at the limit.
  write_transcript(2, 50);
  set_cursor(1000);
  // The fake answers at once but leaves a tool process running for ten minutes, still holding its
  // output.
  fake.script(json{{"result", "[COMMUNE]answered[/COMMUNE]"}, {"tool_ms", 600000}}.dump());
  std::vector<std::string> delivered;
  const auto report = echo::run_echo_commune(
      {false, false, kSession, "self", "self-psyche"}, {.time_limit = 60s},
      [&](std::string_view, std::string_view e) { delivered.emplace_back(e); },
      [&](std::string_view, std::string_view, std::string_view e) { delivered.emplace_back(e); });
  // The tool must still be alive after the run returns, which shows the run did not wait for the
  // output to close. It is killed before the report is checked, so a failing ASSERT cannot leave
  // it running.
  const auto tool = util::read_file(fake.bin().parent_path() / "call-0" / "tool.pid");
  ASSERT_TRUE(tool.has_value()) << "the summariser left no tool running";
  const auto tool_pid = static_cast<std::uint32_t>(std::stoul(*tool));
  EXPECT_TRUE(util::is_process_alive(tool_pid));
  util::kill_process(tool_pid);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->summariser_failure, std::nullopt);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(brief_of(delivered[0]), "answered");
  EXPECT_GT(cursor().value_or(0), 1000);
}

TEST_F(EchoCommuneRun, NothingToSummariseStartsNoSummariser) {
  // No transcript: the cursor stays, so the next run tries the same window.
  set_cursor(1234);
  const auto missing = echo({});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, "echo-commune: excerpt=missing bytes=0 lines=0 unreadable=0 briefs=0\n");
  EXPECT_EQ(cursor(), 1234);

  // A Self record without a working directory names no transcript either.
  write_transcript(2, 50);
  const auto self_dir = common::perch_dir("self").value();
  auto info = common::read_info(self_dir).value();
  // Removing cwd from the Self's record leaves no transcript path to derive. The record is
  // restored afterwards for the last case.
  info.cwd.reset();
  ASSERT_TRUE(common::write_info(self_dir, info));
  EXPECT_NE(echo({}).out.find("excerpt=missing"), std::string::npos);
  EXPECT_EQ(cursor(), 1234);
  info.cwd = util::to_forward_slashes(repo());
  ASSERT_TRUE(common::write_info(self_dir, info));

  // Nothing after the cursor: an empty excerpt, the cursor moves on.
  set_cursor(util::now_secs() + 10);
  const auto empty = echo({});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "echo-commune: excerpt=ok bytes=0 lines=0 unreadable=0 briefs=0\n");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(excerpts_left().empty());
}

TEST_F(EchoCommuneRun, IdsAreCheckedBeforeAnythingIsReadOrStarted) {
  write_transcript(1, 50);
  set_cursor(1234);
  // The idle sentinel is created up front so the test can show that a refused run leaves it in
  // place.
  const fs::path sentinel = common::more_done_file("self-psyche").value();
  ASSERT_TRUE(util::write_file(sentinel, ""));
  // Each case must exit 2 with stderr starting with the given message, on a single line, and with
  // no stdout.
  struct Case {
    const char* what;
    std::string session, self, psyche;
    int exit_code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"session too short", "0a1b2c3d-4e5f-6789-abcd-ef012345678", "self", "self-psyche", 2,
       "invalid session id '0a1b2c3d-4e5f-6789-abcd-ef012345678': must have the 8-4-4-4-12 hexadecimal shape"},
      {"session a path", "../../../../../../../etc/passwd-aaaa", "self", "self-psyche", 2,
       "invalid session id"},
      {"session with a line break", "0a1b2c3d-4e5f-6789-abcd-ef012345678\n", "self", "self-psyche",
       2, "invalid session id '0a1b2c3d-4e5f-6789-abcd-ef012345678\\n'"},
      {"session not hex", "0a1b2c3d-4e5f-6789-abcd-ef012345678g", "self", "self-psyche", 2,
       "invalid session id"},
      {"self a path", kSession, "../self", "self-psyche", 2,
       "invalid agent_id '../self': must match [A-Za-z0-9_-]{1,64}"},
      {"self empty", kSession, "", "self-psyche", 2, "invalid agent_id ''"},
      // The Psyche's id names a perch: the perch-id rule, not the agent ids' alphabet and cap.
      {"psyche a path", kSession, "self", "self/psyche", 2, "invalid perch id 'self/psyche'"},
      {"psyche too long", kSession, "self", std::string(256, 'p'), 2, "invalid perch id"},
  };
  for (const Case& c : cases) {
    const auto run = echo({}, c.self, c.psyche, c.session);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.err;
    // rfind with position 0 succeeds only at the start, so this checks that stderr begins with the
    // expected text.
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.what << ": " << run.err;
    // The only newline must be the last character, so a line break inside an id has to appear
    // escaped, as shown in the line-break case.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": one line";
    EXPECT_EQ(run.out, "") << c.what;
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(cursor(), 1234);
  EXPECT_TRUE(util::exists(sentinel)) << "a refused run touches nothing";
  EXPECT_TRUE(excerpts_left().empty());
}

// A forced run keeps the idle sentinel, and the next run without --force removes it.
TEST_F(EchoCommuneRun, ForceLeavesTheIdleSentinelToTheCadence) {
  const fs::path sentinel = common::more_done_file("self-psyche").value();
  ASSERT_TRUE(util::write_file(sentinel, ""));
  EXPECT_EQ(echo({"--force"}).exit_code, 0);
  EXPECT_TRUE(util::exists(sentinel)) << "a forced run was not started by the sentinel";
  EXPECT_EQ(echo({}).exit_code, 0);
  EXPECT_FALSE(util::exists(sentinel)) << "a cadence run consumes the idle that started it";
}

TEST_F(EchoCommuneRun, ConcurrentRunsForOneSelfEachDeliverTheirBriefOnce) {
  write_transcript(5, 50);
  constexpr int kRuns = 6;
  // Every summariser waits until all runs have cut their excerpt, however
  // slowly the machine starts them: then each run has read the same window.
  const fs::path gate = fake.bin().parent_path() / "all-called";
  for (int i = 0; i < kRuns; ++i) {
    fake.script(json{{"result", "[COMMUNE]brief " + std::to_string(i) + "[/COMMUNE]"},
                     {"gate", util::to_utf8(gate)}}
                    .dump());
  }
  std::vector<std::future<test::ProcessResult>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [this] { return echo({"--forward-to-self"}); }));
  }
  // Only once all six calls are recorded is the gate opened.
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(test::eventually(60s, [&] {
      return util::exists(fake.bin().parent_path() / ("call-" + std::to_string(i)) / "record.json");
    }));
  }
  ASSERT_TRUE(util::write_file(gate, ""));
  // Each run delivers exactly its own single brief.
  for (auto& r : runs) {
    const auto run = r.get();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("briefs=1"), std::string::npos) << run.out;
  }
  // Each brief once to each target, none lost, none twice.
  for (const std::string id : {"self-psyche", "self"}) {
    std::multiset<std::string> briefs;
    for (const auto& body : test::spooled_bodies(id)) briefs.insert(brief_of(body));
    std::multiset<std::string> expected;
    for (int i = 0; i < kRuns; ++i) expected.insert("brief " + std::to_string(i));
    EXPECT_EQ(briefs, expected) << id;
  }
  // Each run read the whole window from its own excerpt file.
  std::set<std::string> files;
  for (const auto& call : fake.calls()) {
    const auto named = test::search_groups(call.input, R"(echo-input-\d+\.jsonl)");
    ASSERT_TRUE(named) << call.input;
    files.insert((*named)[0]);
  }
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kRuns));
  EXPECT_TRUE(excerpts_left().empty());
}

TEST_F(EchoCommuneRun, ARunKilledHalfWayLeavesTheWindowForTheNext) {
  write_transcript(2, 50);
  set_cursor(1000);
  // An excerpt an earlier run left an hour and more ago, and one of a run
  // that may still be going.
  const fs::path psyche_dir = common::psyche_dir().value();
  // The excerpt aged two hours counts as left by a finished run. The fresh one could belong to a
  // run still going.
  const fs::path stale = psyche_dir / "echo-input-1.jsonl";
  const fs::path recent = psyche_dir / "echo-input-2.jsonl";
  ASSERT_TRUE(util::write_file(stale, "{}\n"));
  ASSERT_TRUE(util::write_file(recent, "{}\n"));
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);

  fake.script(json{{"result", "[COMMUNE]never[/COMMUNE]"}, {"delay_ms", 120000}}.dump());
  fake.script(json{{"result", "[COMMUNE]the window again[/COMMUNE]"}}.dump());
  // The run is started as a child process so it can be killed while its summariser sleeps.
  auto killed = test::StreamingChild::start(test::bin_path("vurn"),
                                            {"_echo-commune", kSession, "self", "self-psyche"});
  ASSERT_TRUE(killed);
  const fs::path record = fake.bin().parent_path() / "call-0" / "record.json";
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(record); }));
  // The record is written whole before the fake sleeps; wait for its pid.
  std::uint32_t summariser = 0;
  ASSERT_TRUE(test::eventually(30s,
                               [&] {
                                 // Parsing without exceptions turns a partly written record into a
                                 // non-object, so the loop keeps waiting until a pid appears.
                                 const json j = json::parse(util::read_file(record).value_or(""),
                                                            nullptr, false);
                                 if (j.is_object()) summariser = j.value("pid", 0u);
                                 return summariser != 0;
                               }))
      << "no pid in " << util::read_file(record).value_or("<no record>");
  // Killing the run before the summariser answers leaves the cursor and spools untouched.
  killed->kill();
  killed->wait();
  // The summariser may have gone with it, and its number to another test.
  (void)test::end_if_in_this_home(summariser);

  EXPECT_EQ(cursor(), 1000) << "a run that did not finish consumed nothing";
  EXPECT_TRUE(test::spooled("self-psyche").empty());

  // The next run cleans up only the stale excerpt.
  const auto next = echo({});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const auto psyche = test::spooled_bodies("self-psyche");
  ASSERT_EQ(psyche.size(), 1u);
  EXPECT_EQ(brief_of(psyche[0]), "the window again");
  EXPECT_FALSE(util::exists(stale)) << "left by a run ended long ago";
  EXPECT_TRUE(util::exists(recent)) << "may belong to a run still going";
}

TEST_F(EchoCommuneRun, OurHooksDoNothingInTheSummarisersSession) {
  // A perch of a session with a message waiting for it: the prompt hook of
  // that session hands it over, unless the hook runs under the guard.
  const std::string session = "99999999-8888-7777-6666-555555555555";
  // A perch tied to its own session, with one message waiting in its spool.
  add({.id = "demo", .session = session});
  ASSERT_EQ(deliver_body("demo", "peer", "waiting message").road, DeliveryOutcome::Road::spooled);
  const std::string input =
      json{{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", "hi"}}
          .dump();
  // With the guard set, every hook must exit 0, print nothing and leave the message spooled.
  for (const char* hook :
       {"hook-prompt", "hook-check", "hook-idle", "hook-subagent-start", "plugin-session-start"}) {
    env.set("VURN_ECHO_COMMUNE", "1");
    const auto guarded = vurn({hook}, input);
    EXPECT_EQ(guarded.exit_code, 0) << hook;
    EXPECT_EQ(guarded.out, "") << hook;
    EXPECT_EQ(test::spooled("demo").size(), 1u) << hook;
  }
  // With the guard emptied, the same prompt hook hands the waiting message over and the spool
  // empties.
  env.set("VURN_ECHO_COMMUNE", "");
  const auto unguarded = vurn({"hook-prompt"}, input);
  EXPECT_NE(unguarded.out.find("waiting message"), std::string::npos) << unguarded.out;
  EXPECT_TRUE(test::spooled("demo").empty());
}

}  // namespace
}  // namespace vurn
