// The fake `claude` run through the program's own capture spawn, as the
// Psyche wrapper and the summariser will run the real one: what it records
// and each scripted way a run can end. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_claude.h"
#include "util/env.h"
#include "util/path.h"
#include "util/spawn.h"

namespace vurn {
namespace {

using json = nlohmann::ordered_json;
using test::FakeClaude;

// Print mode with JSON output on the haiku model, the argument list most runs here use.
const std::vector<std::string> kPrintJson = {"-p", "--model", "haiku", "--output-format", "json"};

std::expected<util::CapturedOutput, std::string> run(const std::filesystem::path& exe,
                                                     const std::vector<std::string>& args,
                                                     const FakeClaude& fake,
                                                     util::EnvList env = {}) {
  // An empty list means the current environment; either way the fake's own entry is appended,
  // which the record check below finds as VURN_FAKE_CLAUDE_DIR.
  if (env.empty()) env = util::current_environment();
  env.push_back(fake.env_entry());
  return util::spawn_capture_no_inherit(exe, args, env);
}

TEST(FakeClaude, RecordsWhatItWasGiven) {
  FakeClaude fake;
  // Two script lines are queued and each run takes the next one, so the claude run answers 'hi'
  // and the tazu run 'again'.
  fake.script(R"({"result": "hi"})");
  fake.script(R"({"result": "again"})");

  // Arguments that only survive careful quoting, and an environment of our own.
  const std::vector<std::string> args = {
      "-p",        "--resume",        "12345678-1234-1234-1234-123456789012",
      "two words", "quote \" inside", "back\\slash\\",
      "",          "ünï — 東京",      "--output-format",
      "json"};
  // Only the test's mark, PATH and both spellings of SystemRoot are passed, so the recorded
  // environment must lack HOME.
  util::EnvList env = {{"VURN_BENCH_MARK", "value with = and spaces"}};
  for (const auto& e : util::current_environment()) {
    if (e.first == "PATH" || e.first == "SystemRoot" || e.first == "SYSTEMROOT") env.push_back(e);
  }
  const auto out = run(fake.claude(), args, fake, env);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;

  const auto tazu = run(fake.tazu(), {"-p", "--output-format", "json"}, fake);
  ASSERT_TRUE(tazu.has_value()) << tazu.error();

  // calls() lists the runs in the order they happened, the claude run first.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, args);
  EXPECT_EQ(calls[0].input, "") << "the capture spawn gives no standard input";
  EXPECT_EQ(calls[0].env_value("VURN_BENCH_MARK"),
            std::optional<std::string>("value with = and spaces"));
  EXPECT_EQ(calls[0].env_value("VURN_FAKE_CLAUDE_DIR"), fake.env_entry().second);
  EXPECT_EQ(calls[0].env_value("HOME"), std::nullopt) << "nothing but the given environment";
  // The child runs in the test's own current folder.
  EXPECT_EQ(calls[0].cwd, util::to_utf8(std::filesystem::current_path()));
  EXPECT_NE(calls[0].argv0.find("claude"), std::string::npos) << calls[0].argv0;
  EXPECT_NE(calls[1].argv0.find("tazu"), std::string::npos) << calls[1].argv0;

  // The answer keeps the resumed session's id.
  const json answer = json::parse(out->stdout_bytes);
  EXPECT_EQ(answer["session_id"], "12345678-1234-1234-1234-123456789012");
  EXPECT_EQ(answer["result"], "hi");
  EXPECT_EQ(json::parse(tazu->stdout_bytes)["result"], "again");
}

TEST(FakeClaude, AnswersEachScriptedEnding) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;        ///< -1: any abnormal end (a crash)
    const char* stdout_;  ///< exact, or nullptr for a result object
    bool is_error;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"success", R"({"result": "the reply"})", 0, nullptr, false, "the reply"},
      {"is_error", R"({"is_error": true, "result": "boom"})", 1, nullptr, true, "boom"},
      {"is_error exit 0", R"({"is_error": true, "exit": 0, "subtype": "error_max_turns"})", 0,
       nullptr, true, ""},
      {"empty output", R"({"stdout": ""})", 0, "", false, nullptr},
      {"not JSON", R"({"stdout": "Error: something\n", "exit": 2})", 2, "Error: something\n", false,
       nullptr},
      {"exit code", R"({"result": "x", "exit": 42})", 42, nullptr, false, "x"},
      {"crash", R"({"stdout": "{\"type\":\"res", "crash": true})", -1, "{\"type\":\"res", false,
       nullptr},
  };
  for (const Case& c : cases) {
    // A fresh fake per case, so no script line carries over from one case to the next.
    FakeClaude fake;
    fake.script(c.script);
    const auto out = run(fake.claude(), kPrintJson, fake);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    // -1 means a crash: the exit code must be neither 0 nor 1, the code the is_error case ends
    // with, so a crash is told apart from an error answer.
    if (c.exit_code >= 0) {
      EXPECT_EQ(out->exit_code, c.exit_code) << c.name << ": " << out->stderr_bytes;
    } else {
      EXPECT_NE(out->exit_code, 0) << c.name;
      EXPECT_NE(out->exit_code, 1) << c.name;
    }
    // An exact expected output ends the case; otherwise the output must be one JSON result object.
    if (c.stdout_ != nullptr) {
      EXPECT_EQ(out->stdout_bytes, c.stdout_) << c.name;
      continue;
    }
    ASSERT_FALSE(out->stdout_bytes.empty()) << c.name;
    // The first newline is the last byte, so the answer is exactly one line ending in a newline.
    EXPECT_EQ(out->stdout_bytes.find('\n'), out->stdout_bytes.size() - 1) << c.name << ": one line";
    const json answer = json::parse(out->stdout_bytes, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.name << ": " << out->stdout_bytes;
    EXPECT_EQ(answer["type"], "result") << c.name;
    EXPECT_EQ(answer["is_error"], c.is_error) << c.name;
    EXPECT_EQ(answer["result"], c.result) << c.name;
    // Every result object carries a 36-character session id, even without --resume.
    EXPECT_EQ(answer["session_id"].get<std::string>().size(), 36u) << c.name;
  }
}

TEST(FakeClaude, SlowAnswerAndExhaustedScript) {
  FakeClaude fake;
  fake.script(R"({"result": "late", "delay_ms": 700, "stderr": "thinking\n"})");
  const auto started = std::chrono::steady_clock::now();
  const auto slow = run(fake.claude(), kPrintJson, fake);
  ASSERT_TRUE(slow.has_value());
  // delay_ms holds the answer back at least that long, and the scripted stderr text arrives
  // unchanged.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  EXPECT_EQ(json::parse(slow->stdout_bytes)["result"], "late");
  EXPECT_EQ(slow->stderr_bytes, "thinking\n");

  // Without --output-format json the reply is the bare text; a run past the
  // script's end is recorded and fails loudly.
  fake.script(R"({"result": "plain"})");
  // Without --output-format json the answer is the result text plus a newline.
  const auto plain = run(fake.claude(), {"-p", "hi"}, fake);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->stdout_bytes, "plain\n");
  // A run past the last script line is still recorded, making three calls, and ends with exit code
  // 97 and no output.
  const auto extra = run(fake.claude(), kPrintJson, fake);
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->exit_code, 97);
  EXPECT_EQ(extra->stdout_bytes, "");
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST(FakeClaude, ConcurrentRunsTakeOneScriptLineEach) {
  constexpr int kRuns = 6;
  FakeClaude fake;
  for (int i = 0; i < kRuns; ++i)
    fake.script(R"({"result": "answer-)" + std::to_string(i) + R"("})");
  // Each thread writes only its own slot of the pre-sized vector, so no lock is needed; a failed
  // run leaves its slot empty, which sorts first and fails the comparison.
  std::vector<std::string> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      const auto out = run(fake.claude(), kPrintJson, fake);
      if (out && out->exit_code == 0) results[i] = json::parse(out->stdout_bytes)["result"];
    });
  }
  for (auto& t : threads) t.join();
  // Which run took which line is not fixed, so the results are sorted; each answer must appear
  // exactly once, so no two runs got the same line.
  std::sort(results.begin(), results.end());
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(results[i], "answer-" + std::to_string(i));
  EXPECT_EQ(fake.calls().size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace vurn
