/*
 * Tests the pieces of a Psyche turn: the shell text of the save command and the allowed-tools rule
 * built from it, the argument lists for fresh and resumed sessions, the standing prompt, and the
 * parsing of the agent's JSON result. run_agent is then driven against a fake agent program that
 * plays back queued outputs. It takes the program, its arguments, the text fed to its input, an
 * environment, a working folder and a time limit. It returns a reply, or a failure text together
 * with flags for a time-out or a stop. The last test shows that a ChildWatch's stop check and
 * progress reports run while the child is still working.
 */
#include "live/wrapper/psyche_turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_claude.h"
#include "util/path.h"
#include "util/same_file.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {
namespace {

using namespace std::chrono_literals;

// Copies this process's environment and adds the fake's own entry, which run_agent then hands to
// the child.
util::EnvList common_env_with(const test::FakeClaude& fake) {
  util::EnvList env = util::current_environment();
  env.push_back(fake.env_entry());
  return env;
}

TEST(PsycheTurn, TheSaveCommandIsTheProgramsLiteralPathQuotedOnlyWhenTheShellNeedsIt) {
  // Claude Code allows a command only by its literal text, and none that
  // holds a variable.
  struct Case {
    const char* exe;
    const char* command;
  };
  // A path with a space, a dollar sign or a quote is wrapped in single quotes, and a quote inside
  // it becomes '\'' (close, escaped quote, reopen). Plain paths, including a drive path with
  // forward slashes, stay bare.
  const Case cases[] = {
      {"/opt/vorq/1.10.0/vurn", "/opt/vorq/1.10.0/vurn live context-save"},
      {"C:/Users/ann/.claude/plugins/cache/dornik/vorq/1.10.0/vurn.exe",
       "C:/Users/ann/.claude/plugins/cache/dornik/vorq/1.10.0/vurn.exe live context-save"},
      {"/home/Ann Lee/vorq/vurn", "'/home/Ann Lee/vorq/vurn' live context-save"},
      {"/home/a$b/vurn", "'/home/a$b/vurn' live context-save"},
      {"/home/o'neil/vurn", "'/home/o'\\''neil/vurn' live context-save"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_save_command(util::u8path(c.exe)), c.command) << c.exe;
  }
  // The rule wraps the command text as Bash(<command>:*), and the check for '$' confirms that no
  // variable ends up in it.
  const std::string rule = allowed_tools_rule("/opt/v/vurn live context-save");
  EXPECT_EQ(rule, "Bash(/opt/v/vurn live context-save:*)");
  EXPECT_EQ(rule.find('$'), std::string::npos);
  // A fresh start gets print mode, JSON output and the rule. A resume puts --resume and the id
  // right after -p.
  EXPECT_EQ(init_session_argv(rule),
            (std::vector<std::string>{"-p", "--output-format", "json", "--allowed-tools", rule}));
  EXPECT_EQ(resume_session_argv("12345678-1234-1234-1234-123456789012", rule),
            (std::vector<std::string>{"-p", "--resume", "12345678-1234-1234-1234-123456789012",
                                      "--output-format", "json", "--allowed-tools", rule}));
}

TEST(PsycheTurn, StandingInstructionsNameTheAgentTheMarkersAndTheSave) {
  const std::string save = "/opt/v/vurn live context-save";
  const std::string text =
      init_prompt("alpha", "alpha-psyche", save, std::string("## Status\nbusy\n"));
  // The prompt must name the Self and the Psyche, both markers, and the save command with the
  // Self's name and a summary placeholder. When stored context is given, it must appear inside a
  // stored_context tag.
  for (const char* part : {"\"alpha\"", "\"alpha-psyche\"", "<REPLY>", "<NOTIFY>",
                           "/opt/v/vurn live context-save alpha '<summary>'", "init_signoff",
                           "PASSIVE_CONTEXT", "<stored_context>\n## Status\nbusy\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("$LIVE"), std::string::npos) << "no variable the agent cannot run";
  // Without stored context, the tag is left out entirely.
  EXPECT_EQ(init_prompt("alpha", "alpha-psyche", save, std::nullopt).find("stored_context"),
            std::string::npos);
}

TEST(PsycheTurn, OnlyASuccessfulResultObjectIsAnAnswer) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> result;
  };
  // Only an object with type result, is_error exactly false and a text result is an answer, and an
  // empty text still counts. Plain text, an array, cut-off JSON and 100000 open brackets all give
  // no reply.
  const std::vector<Case> cases = {
      {"success",
       R"({"type":"result","subtype":"success","is_error":false,"result":"hi","session_id":"s"})",
       "hi"},
      {"empty result is an answer", R"({"type":"result","is_error":false,"result":""})", ""},
      {"error",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"x"})",
       std::nullopt},
      {"is_error not a flag", R"({"type":"result","is_error":"no","result":"x"})", std::nullopt},
      {"no result", R"({"type":"result","is_error":false})", std::nullopt},
      {"result not text", R"({"type":"result","is_error":false,"result":5})", std::nullopt},
      {"other type", R"({"type":"assistant","result":"x"})", std::nullopt},
      {"empty output", "", std::nullopt},
      {"cut short", R"({"type":"result","is_error":false,"res)", std::nullopt},
      {"plain text", "Not logged in", std::nullopt},
      {"an array", "[1,2]", std::nullopt},
      {"deep nesting", std::string(100000, '['), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reply = parse_agent_reply(c.out);
    EXPECT_EQ(reply ? std::optional<std::string>(reply->result) : std::nullopt, c.result) << c.name;
  }
  // The session_id is carried from the object into the reply.
  EXPECT_EQ(parse_agent_reply(cases[0].out)->session_id, "s");
}

TEST(PsycheTurn, RunsTheAgentWithItsInputAndALimit) {
  test::FakeClaude fake;
  // Four outputs are queued in call order: an answer, an error result, empty output, and one
  // delayed by 20 s.
  fake.script(R"({"result": "<REPLY>pong</REPLY>"})");
  fake.script(R"({"is_error": true, "result": "overloaded"})");
  fake.script(R"({"stdout": ""})");
  fake.script(R"({"delay_ms": 20000, "result": "too late"})");
  util::EnvList env = common_env_with(fake);
  const auto args = resume_session_argv("12345678-1234-1234-1234-123456789012", "Bash(x:*)");
  const test::TempDir work;

  const AgentRun answered = run_agent(fake.claude(), args, "ping\nmore", env, work.path(), 60s);
  ASSERT_TRUE(answered.reply) << answered.failure;
  EXPECT_EQ(answered.reply->result, "<REPLY>pong</REPLY>");
  // Its script gives no session id, yet the reply carries the resumed one.
  EXPECT_EQ(answered.reply->session_id, "12345678-1234-1234-1234-123456789012");

  for (int i = 0; i < 2; ++i) {
    // The working folder is left empty. Both the error result and the empty output report "no
    // result" without a time-out.
    const AgentRun failed = run_agent(fake.claude(), args, "x", env, {}, 60s);
    EXPECT_FALSE(failed.reply);
    EXPECT_FALSE(failed.timed_out);
    EXPECT_NE(failed.failure.find("no result"), std::string::npos) << failed.failure;
  }

  const auto started = std::chrono::steady_clock::now();
  // A 1500 ms limit against a 20 s delay must end the run as timed out. The 15 s bound only shows
  // that the test did not wait out the delay.
  const AgentRun hung = run_agent(fake.claude(), args, "x", env, {}, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_FALSE(hung.reply);
  EXPECT_TRUE(hung.timed_out);

  // A program path that does not exist fails at spawn.
  const AgentRun missing = run_agent(fake.bin() / "no-such-agent", args, "x", env, {}, 10s);
  EXPECT_FALSE(missing.reply);
  EXPECT_NE(missing.failure.find("spawn failed"), std::string::npos) << missing.failure;

  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
  EXPECT_EQ(calls[0].input, "ping\nmore");
  // The folders are compared as the same file rather than as text, since the child may report its
  // folder in another spelling.
  EXPECT_TRUE(util::is_same_file(util::u8path(calls[0].cwd), work.path())) << calls[0].cwd;
}

TEST(PsycheTurn, AStopRequestEndsARunningTurnAndItsProgressIsReported) {
  test::FakeClaude fake;
  // The 120 s delay is far past both the stop and the test's 60 s bound.
  fake.script(R"({"delay_ms": 120000, "result": "never seen"})");
  const util::EnvList env = common_env_with(fake);
  std::vector<std::chrono::seconds> reports;
  const auto started = std::chrono::steady_clock::now();
  ChildWatch watch;
  // Reports come every second, and the stop check turns true once two have arrived, so the run
  // ends after about 2 s.
  watch.report_every = 1s;
  watch.report = [&](std::chrono::seconds ran) { reports.push_back(ran); };
  watch.stop = [&] { return reports.size() >= 2; };
  const AgentRun run = run_agent(fake.claude(), {"-p"}, "x", env, {}, 600s, watch);
  // A stop is its own outcome, neither a reply nor a time-out.
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.reply);
  EXPECT_FALSE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "not the turn's limit";
  // No report arrives after the stop is seen.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GE(reports[0], 1s);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace vurn::live::wrapper
