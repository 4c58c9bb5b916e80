#include "live/wrapper/psyche_turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_claude.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {
namespace {

using namespace std::chrono_literals;

util::EnvList common_env_with(const test::FakeClaude& fake) {
  util::EnvList env = util::current_environment();
  env.push_back(fake.env_entry());
  return env;
}

TEST(PsycheTurn, ArgumentVectors) {
  EXPECT_EQ(init_session_argv(),
            (std::vector<std::string>{"-p", "--output-format", "json", "--allowed-tools",
                                      "Bash($LIVE context-save:*)"}));
  EXPECT_EQ(resume_session_argv("12345678-1234-1234-1234-123456789012"),
            (std::vector<std::string>{"-p", "--resume", "12345678-1234-1234-1234-123456789012",
                                      "--output-format", "json", "--allowed-tools",
                                      "Bash($LIVE context-save:*)"}));
}

TEST(PsycheTurn, StandingInstructionsNameTheAgentTheMarkersAndTheSave) {
  const std::string text = init_prompt("alpha", "alpha-psyche", std::string("## Status\nbusy\n"));
  for (const char* part :
       {"\"alpha\"", "\"alpha-psyche\"", "<REPLY>", "<NOTIFY>", "$LIVE context-save alpha",
        "init_signoff", "PASSIVE_CONTEXT", "<stored_context>\n## Status\nbusy\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(init_prompt("alpha", "alpha-psyche", std::nullopt).find("stored_context"),
            std::string::npos);
}

TEST(PsycheTurn, OnlyASuccessfulResultObjectIsAnAnswer) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> result;
  };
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
  EXPECT_EQ(parse_agent_reply(cases[0].out)->session_id, "s");
}

TEST(PsycheTurn, RunsTheAgentWithItsInputAndALimit) {
  test::FakeClaude fake;
  fake.script(R"({"result": "<REPLY>pong</REPLY>"})");
  fake.script(R"({"is_error": true, "result": "overloaded"})");
  fake.script(R"({"stdout": ""})");
  fake.script(R"({"delay_ms": 20000, "result": "too late"})");
  util::EnvList env = common_env_with(fake);
  const auto args = resume_session_argv("12345678-1234-1234-1234-123456789012");

  const AgentRun answered = run_agent(fake.claude(), args, "ping\nmore", env, 60s);
  ASSERT_TRUE(answered.reply) << answered.failure;
  EXPECT_EQ(answered.reply->result, "<REPLY>pong</REPLY>");
  EXPECT_EQ(answered.reply->session_id, "12345678-1234-1234-1234-123456789012");

  for (int i = 0; i < 2; ++i) {
    const AgentRun failed = run_agent(fake.claude(), args, "x", env, 60s);
    EXPECT_FALSE(failed.reply);
    EXPECT_FALSE(failed.timed_out);
    EXPECT_NE(failed.failure.find("no result"), std::string::npos) << failed.failure;
  }

  const auto started = std::chrono::steady_clock::now();
  const AgentRun hung = run_agent(fake.claude(), args, "x", env, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_FALSE(hung.reply);
  EXPECT_TRUE(hung.timed_out);

  const AgentRun missing = run_agent(fake.bin() / "no-such-agent", args, "x", env, 10s);
  EXPECT_FALSE(missing.reply);
  EXPECT_NE(missing.failure.find("spawn failed"), std::string::npos) << missing.failure;

  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
  EXPECT_EQ(calls[0].input, "ping\nmore");
}

}  // namespace
}  // namespace vurn::live::wrapper
