// The session-start hook in the real Claude Code CLI (the pinned release,
// Linux only) with the plugin installed from the "dornik" marketplace: the
// session's environment file, the perch record's session id, and the
// session-resume text as the session's context. Skipped when the CLI is not
// installed (scripts/install-deps claude).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/types.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/uuid.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ClaudeBench;
using test::ClaudeRun;
using test::ModelReply;
using test::ModelServer;

class RealClaudeSessionStart : public test::RealClaudeSessionTest {
 protected:
  void SetUp() override {
    RealClaudeSessionTest::SetUp();
    prior = util::uuid_v4();
  }

  /// From here on every run starts through a stand-in for the CLI that
  /// writes the record of perch "demo" (state `state`, session `prior`, owned
  /// by its own process) and then becomes the CLI with `exec`: the perch
  /// belongs to the session as one a listener of that session registered.
  void own_perch_in_every_run(const std::string& state) {
    const fs::path launcher_dir = bench.root() / "launcher";
    const fs::path launcher = launcher_dir / "node_modules" / ".bin" / "claude";
    fs::create_directories(launcher.parent_path());
    const fs::path perch = bench.vorq_home() / "vurnery" / "demo";
    const std::string script =
        "#!/bin/sh\n"
        "mkdir -p '" +
        util::to_utf8(perch) +
        "'\n"
        "printf '{\"vurn_id\":\"demo\",\"started\":\"2026-01-01 00:00:00 PT\",\"mode\":\"listen\","
        "\"pid\":\"BUSY\",\"session_id\":\"" +
        prior + "\",\"state\":\"" + state + "\",\"parent_pid\":%s}' \"$$\" > '" +
        util::to_utf8(perch / "info.json") +
        "'\n"
        ": > '" +
        util::to_utf8(perch / "ready") +
        "'\n"
        "exec '" +
        util::to_utf8(test::claude_cli()) + "' \"$@\"\n";
    ASSERT_TRUE(util::write_file(launcher, script).has_value());
    ::chmod(launcher.c_str(), 0755);
    env_.set("VURN_CLAUDE_CLI_DIR", util::to_utf8(launcher_dir));
    ASSERT_EQ(test::claude_cli(), launcher);
  }

  ClaudeRun turn(const std::vector<std::string>& extra, const std::string& input = {}) {
    std::vector<std::string> args{"-p", "--output-format", "json", "--allowed-tools", "Bash"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bench.run(args, input, 180s);
  }

  std::string recorded_session() {
    const auto info = common::read_info(bench.vorq_home() / "vurnery" / "demo");
    return info ? info->session_id : "<no record>";
  }

  /// The text of every environment file the session's SessionStart hooks wrote.
  std::string env_files_of(const std::string& id) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bench.config_dir() / "session-env" / id, ec)) {
      text += util::read_file(entry.path()).value_or("");
    }
    return text;
  }

  /// The standard output of the session's SessionStart hooks, as the
  /// transcript records their results.
  std::vector<std::string> session_start_results(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& line : bench.transcript_lines(id)) {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "attachment" || !j.contains("attachment"))
        continue;
      const json& a = j["attachment"];
      if (a.value("type", "") != "hook_success" || a.value("hookEvent", "") != "SessionStart")
        continue;
      if (a.contains("content") && a["content"].is_string())
        out.push_back(a["content"].get<std::string>());
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + "\n---\n";
    return out;
  }

  std::string prior;
};

TEST_F(RealClaudeSessionStart, PublishesTheProgramAndRecordsTheNewSession) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(own_perch_in_every_run("listener"));

  // The first tool call shows what the session's shell got.
  server.script(ModelReply::bash("printf '%s|%s|%s' \"$VURN_SESSION_ID\" \"$VURN\" \"$LIVE\""));
  server.script(ModelReply::text("done"));
  const ClaudeRun run = turn({"--session-id", session, "show the variables"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  // The environment file: the plugin's executable and the new session.
  const std::string lines = env_files_of(session);
  const std::string vurn_line = "export VURN=\"";
  const auto at = lines.find(vurn_line);
  ASSERT_NE(at, std::string::npos) << lines;
  const std::string exe = lines.substr(
      at + vurn_line.size(), lines.find('"', at + vurn_line.size()) - at - vurn_line.size());
  EXPECT_TRUE(fs::is_regular_file(util::u8path(exe))) << exe;
  EXPECT_EQ(fs::path(exe).filename(), "vurn");
  EXPECT_NE(lines.find("export LIVE=\"" + exe + " live\"\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("export VURN_SESSION_ID=\"" + session + "\"\n"), std::string::npos) << lines;

  // The perch now names the new session, no longer the one before it.
  EXPECT_EQ(recorded_session(), session);

  // The session's shell commands see the three values.
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find(session + "|" + exe + "|" + exe + " live"), std::string::npos)
      << requests[1].body.substr(0, 4000);

  // The session-start text told the session about its perch.
  const auto results = session_start_results(session);
  ASSERT_EQ(results.size(), 1u) << joined(results);
  EXPECT_NE(results[0].find("<vurn-active-perch id=\"demo\" live=\"false\">"), std::string::npos)
      << results[0];
}

TEST_F(RealClaudeSessionStart, AResumedSessionGetsTheResumeTextAsContext) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(own_perch_in_every_run("live"));
  ASSERT_TRUE(
      util::write_file(common::psyche_dir().value() / "demo.md",
                       "## Status\nhalf-way through the port\n\n## Pulse Log (gen2)\npulse\n")
          .has_value());

  server.script(ModelReply::text("first"));
  const ClaudeRun first = turn({"--session-id", session, "start"});
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  server.script(ModelReply::text("second"));
  const fs::path debug = bench.root() / "debug.txt";
  const ClaudeRun resumed =
      turn({"--resume", session, "--debug-file", util::to_utf8(debug)}, "go on");
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;

  // The first start's text is in the transcript as the hook's result.
  const auto results = session_start_results(session);
  ASSERT_EQ(results.size(), 1u) << joined(results);
  // The resumed start ran the hook with source "resume" and took its text
  // as a success; in print mode this release keeps a resumed start's hook
  // text out of the transcript and the model request (plain text and hook
  // JSON alike), so its debug log is where that text shows.
  const auto logged = test::logged_hook_text(debug, "SessionStart:resume (SessionStart)");
  ASSERT_TRUE(logged.has_value()) << util::read_file(debug).value_or("").substr(0, 2000);
  for (const std::string& text : {results[0], *logged}) {
    const auto block = text.find("<vurn-active-perch id=\"demo\" live=\"true\">");
    const auto context = text.find(
        "<psyche-context id=\"demo\">\n## Status\nhalf-way through the port</psyche-context>\n");
    const auto warning = text.find("<vurn_orphan_warning id=\"demo\">");
    EXPECT_NE(block, std::string::npos) << text;
    EXPECT_NE(context, std::string::npos) << text;
    EXPECT_NE(warning, std::string::npos) << text;
    EXPECT_TRUE(block < context && context < warning) << text;
    EXPECT_EQ(text.find("Pulse Log"), std::string::npos) << text;
  }

  // The model saw it with the resumed turn, and the perch stays the session's.
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("half-way through the port"), std::string::npos);
  EXPECT_EQ(recorded_session(), session);
  // The live perch was re-attached in the project's agent-id history.
  const auto history = util::read_file(bench.work_dir() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_TRUE(history.has_value());
  EXPECT_NE(history->find("\"demo\""), std::string::npos) << *history;
}

}  // namespace
}  // namespace vurn
