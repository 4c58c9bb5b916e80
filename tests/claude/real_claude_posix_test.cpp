// The plugin and the message hooks in the real Claude Code CLI (the pinned
// release, Linux only), with the scripted model server standing in for the
// model API. Every run has a throwaway home, configuration folder and data
// home, and a time limit. Skipped when the CLI is not installed
// (scripts/install-deps claude).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/spool.h"
#include "store/handoff.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/run_process.h"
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

json parse_result(const ClaudeRun& run) {
  json j = json::parse(run.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << "not one JSON object: " << run.out << run.err;
  return j.is_object() ? j : json::object();
}

std::vector<json> parsed_lines(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    json j = json::parse(l, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

/// The `hook_additional_context` attachments of a transcript as (hook event,
/// joined content).
std::vector<std::pair<std::string, std::string>> hook_contexts(const ClaudeBench& bench,
                                                               const std::string& session) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& line : parsed_lines(bench.transcript_lines(session))) {
    if (line.value("type", "") != "attachment" || !line.contains("attachment")) continue;
    const json& a = line["attachment"];
    if (a.value("type", "") != "hook_additional_context") continue;
    std::string text;
    if (a.contains("content") && a["content"].is_array()) {
      for (const auto& c : a["content"]) {
        if (c.is_string()) text += c.get<std::string>();
      }
    }
    out.emplace_back(a.value("hookEvent", ""), text);
  }
  return out;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The plugin folder and its installation.

class RealClaudePlugin : public test::RealClaudeTest {
 protected:
  /// `claude plugin validate --strict --json` of a folder: whether it passed,
  /// and every warning and error it reported.
  std::pair<bool, std::vector<std::string>> validate(const fs::path& folder) {
    const ClaudeRun r = bench.run({"plugin", "validate", "--strict", "--json", util::to_utf8(folder)}, {}, 60s);
    const json report = parse_result(r);
    std::vector<std::string> findings;
    auto collect = [&](const json& part) {
      for (const char* key : {"errors", "warnings"}) {
        if (!part.contains(key)) continue;
        for (const auto& f : part[key]) findings.push_back(f.value("path", "") + ": " + f.value("message", ""));
      }
    };
    if (report.contains("manifest")) collect(report["manifest"]);
    if (report.contains("contents")) {
      for (const auto& part : report["contents"]) collect(part);
    }
    return {r.exit_code == 0 && report.value("success", false), findings};
  }

  ClaudeBench bench;
};

TEST_F(RealClaudePlugin, ValidatesWithoutWarnings) {
  const fs::path source = fs::path(VURN_SOURCE_DIR) / "plugin";
  for (const fs::path& folder : {source, test::assembled_plugin(), test::assembled_marketplace()}) {
    const auto [passed, findings] = validate(folder);
    EXPECT_TRUE(passed) << folder;
    EXPECT_TRUE(findings.empty()) << folder << ": " << testing::PrintToString(findings);
  }

  // The check is real: an unquoted plugin root is reported.
  const fs::path copy = bench.root() / "unquoted";
  fs::copy(test::assembled_plugin(), copy, fs::copy_options::recursive);
  auto hooks = util::read_file(copy / "hooks" / "hooks.json");
  ASSERT_TRUE(hooks.has_value());
  const std::string quoted = "\\\"${CLAUDE_PLUGIN_ROOT}/vurn\\\" hook-check";
  ASSERT_NE(hooks->find(quoted), std::string::npos);
  hooks->replace(hooks->find(quoted), quoted.size(), "${CLAUDE_PLUGIN_ROOT}/vurn hook-check");
  ASSERT_TRUE(util::write_file(copy / "hooks" / "hooks.json", *hooks).has_value());
  const auto [passed, findings] = validate(copy);
  EXPECT_FALSE(passed);
  ASSERT_EQ(findings.size(), 1u) << testing::PrintToString(findings);
  EXPECT_NE(findings[0].find("without quotes"), std::string::npos) << findings[0];
}

TEST_F(RealClaudePlugin, InstallsIntoTheVersionFolderOfThePluginCache) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());

  // The manifest the hand-off reads names the version folder of the cache.
  const auto manifest = util::read_file(bench.config_dir() / "plugins" / "installed_plugins.json");
  ASSERT_TRUE(manifest.has_value());
  const auto install = common::plugin_install_path(*manifest);
  ASSERT_TRUE(install.has_value()) << *manifest;
  const fs::path version_folder = bench.config_dir() / "plugins" / "cache" / "dornik" / "vorq" / "1.10.0";
  EXPECT_EQ(fs::path(*install), version_folder);

  // P/V/N: the executable at the root of the version folder, beside hooks/.
  const fs::path exe = version_folder / "vurn";
  ASSERT_TRUE(fs::is_regular_file(exe));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(util::read_file(version_folder / "hooks" / "hooks.json"),
            util::read_file(test::assembled_plugin() / "hooks" / "hooks.json"));
  for (const char* command : {"live", "listen", "live-stop", "listen-stop"}) {
    EXPECT_TRUE(fs::is_regular_file(version_folder / "commands" / (std::string(command) + ".md"))) << command;
  }
  // The installed copy is the program of this build.
  const auto version = test::run_process(exe, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_NE(version.out.find("1.10.0"), std::string::npos) << version.out;

  const ClaudeRun listed = bench.run({"plugin", "list", "--json"}, {}, 60s);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("vorq@dornik"), std::string::npos) << listed.out;
}

// ---------------------------------------------------------------------------
// Messages for a session's perch, handed to the real client by the hooks.

class RealClaudeSession : public test::RealClaudeTest {
 protected:
  void SetUp() override {
    RealClaudeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.set("VORQ_HOME", util::to_utf8(bench.vorq_home()));
    env_.set("VURN_SESSION_ID", std::nullopt);
    bench.use_server(server);
    session = util::uuid_v4();
  }

  /// Registers the perch "demo" as the perch of `session`.
  void perch_for_session() {
    const auto setup = test::run_process(test::bin_path("vurn"), {"setup", "demo"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    common::patch_session_id("demo", session);
    ASSERT_EQ(common::find_perch_by_session(session), std::optional<std::string>("demo"));
  }

  void send(const std::string& body) {
    const auto sent = test::run_process(test::bin_path("vurn"), {"send", "demo", "peer"}, body);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_NE(sent.out.find("Spooled for demo"), std::string::npos) << sent.out;
  }

  std::int64_t waiting() {
    const auto n = common::pending_count("demo", common::vurnery_dir().value());
    return n ? *n : -1;
  }

  /// One turn in print mode; the scripted model's Bash calls run without asking.
  ClaudeRun turn(const std::vector<std::string>& extra, const std::string& input = {}) {
    std::vector<std::string> args{"-p", "--output-format", "json", "--allowed-tools", "Bash"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bench.run(args, input, 180s);
  }

  test::EnvGuard env_;
  ModelServer server;
  ClaudeBench bench;
  std::string session;
};

TEST_F(RealClaudeSession, SpooledMessageReachesUserPromptSubmitOnce) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());
  ASSERT_NO_FATAL_FAILURE(send("hello from the spool, \"quoted\" & <tagged>"));
  ASSERT_EQ(waiting(), 1);

  server.script(ModelReply::text("first answer"));
  const ClaudeRun first = turn({"--session-id", session, "what is new?"});
  ASSERT_FALSE(first.timed_out);
  const json result = parse_result(first);
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(result.value("is_error", true), false);
  EXPECT_EQ(result.value("result", ""), "first answer");
  EXPECT_EQ(result.value("session_id", ""), session);

  // A second turn of the same session, its prompt on standard input.
  server.script(ModelReply::text("second answer"));
  const ClaudeRun second = turn({"--resume", session}, "anything else?");
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(parse_result(second).value("result", ""), "second answer");

  // Handed over through UserPromptSubmit once, as a <vurn_messages> block.
  const auto contexts = hook_contexts(bench, session);
  ASSERT_EQ(contexts.size(), 1u) << testing::PrintToString(contexts);
  EXPECT_EQ(contexts[0].first, "UserPromptSubmit");
  EXPECT_NE(contexts[0].second.find("<vurn_messages>"), std::string::npos) << contexts[0].second;
  EXPECT_NE(contexts[0].second.find("from=\"peer\""), std::string::npos) << contexts[0].second;
  EXPECT_NE(contexts[0].second.find("hello from the spool"), std::string::npos) << contexts[0].second;
  EXPECT_EQ(waiting(), 0);

  // The model saw it with the first prompt.
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(count_of(requests[0].body, "hello from the spool"), 1u);
  EXPECT_NE(requests[0].body.find("what is new?"), std::string::npos);
  EXPECT_NE(requests[1].body.find("anything else?"), std::string::npos);
}

TEST_F(RealClaudeSession, MessageSpooledDuringATurnReachesTheNextToolCall) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());

  // The model's first tool call spools a message for the session's perch;
  // the PreToolUse hook of the second tool call hands it over.
  const std::string vurn = util::to_utf8(test::bin_path("vurn"));
  server.script(ModelReply::bash("printf 'sent mid-turn' | '" + vurn + "' send demo peer"));
  server.script(ModelReply::bash("true"));
  server.script(ModelReply::text("all done"));
  const ClaudeRun run = turn({"--session-id", session, "run the tools"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(parse_result(run).value("result", ""), "all done") << run.out << run.err;

  const auto contexts = hook_contexts(bench, session);
  ASSERT_EQ(contexts.size(), 1u) << testing::PrintToString(contexts);
  EXPECT_EQ(contexts[0].first, "PreToolUse");
  EXPECT_NE(contexts[0].second.find("sent mid-turn"), std::string::npos) << contexts[0].second;
  EXPECT_EQ(waiting(), 0);

  // The tool result of the first call reached the model, then the message.
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("Spooled for demo"), std::string::npos);
  EXPECT_EQ(count_of(requests[1].body, "sent mid-turn"), 1u) << "only in the tool's command";
  EXPECT_EQ(count_of(requests[2].body, "sent mid-turn"), 2u) << "the command and the hook's context";
}

TEST_F(RealClaudeSession, HooksOfAGitInstallRunFromTheCacheVersionFolder) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin_from_git());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());
  ASSERT_NO_FATAL_FAILURE(send("via the cache"));
  const fs::path version_folder = bench.config_dir() / "plugins" / "cache" / "dornik" / "vorq" / "1.10.0";
  ASSERT_TRUE(fs::is_regular_file(version_folder / "vurn"));

  // The client's debug log names every hook command it runs.
  server.script(ModelReply::text("ok"));
  const fs::path debug = bench.root() / "debug.txt";
  const ClaudeRun run = turn({"--session-id", session, "--debug-file", util::to_utf8(debug), "hi"});
  EXPECT_EQ(parse_result(run).value("is_error", true), false) << run.out << run.err;
  const auto contexts = hook_contexts(bench, session);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_NE(contexts[0].second.find("via the cache"), std::string::npos);
  const auto log = util::read_file(debug);
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("\"" + util::to_utf8(version_folder / "vurn") + "\" hook-prompt"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The scripted server's replies as the real client takes them.

class RealClaudeModel : public test::RealClaudeTest {
 protected:
  void SetUp() override {
    RealClaudeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bench.use_server(server);
  }
  ClaudeRun ask(std::chrono::seconds limit = 120s) {
    return bench.run({"-p", "--output-format", "json", "hello"}, {}, limit);
  }
  ModelServer server;
  ClaudeBench bench;
};

TEST_F(RealClaudeModel, TextRepliesArriveWhole) {
  // Several deltas, markup of the kind a Psyche answer marks its replies and
  // notifications with, quotes, line breaks and characters beyond ASCII, and
  // a slow stream whose events come one by one.
  const std::string marked =
      "Noted.\n<REPLY>the \"answer\" & more</REPLY>\n<NOTIFY>ça va — 東京 ✓</NOTIFY>\nend";
  struct Case {
    const char* name;
    ModelReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", ModelReply::text("plain words"), "plain words"},
      {"marked", ModelReply::text(marked), marked},
      {"slow", ModelReply::text("taken slowly, one event at a time").slow(150ms),
       "taken slowly, one event at a time"},
  };
  for (const Case& c : cases) {
    server.script(c.reply);
    const ClaudeRun run = ask();
    const json result = parse_result(run);
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(result.value("is_error", true), false) << c.name;
    EXPECT_EQ(result.value("result", ""), c.expected) << c.name;
  }
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>("bench-key"));
    EXPECT_NE(r.body.find("\"stream\":true"), std::string::npos);
  }
}

TEST_F(RealClaudeModel, ServerErrorsEndTheRunAsErrors) {
  // Retries allowed: whether one happens is the server's word.
  bench.set_env("CLAUDE_CODE_MAX_RETRIES", "2");
  for (const int status : {500, 529}) {
    server.script(ModelReply::http_error(status));
    const ClaudeRun run = ask();
    const json result = parse_result(run);
    EXPECT_NE(run.exit_code, 0) << status;
    EXPECT_EQ(result.value("is_error", false), true) << status;
    EXPECT_EQ(result.value("api_error_status", 0), status) << run.out;
  }
  EXPECT_EQ(server.model_requests().size(), 2u) << "an error marked not to retry is not retried";

  // A retried error and then an answer: the run succeeds on the second request.
  server.script(ModelReply::http_error(529, /*retry=*/true));
  server.script(ModelReply::text("after a retry"));
  const ClaudeRun retried = ask();
  EXPECT_EQ(parse_result(retried).value("result", ""), "after a retry") << retried.out << retried.err;
  EXPECT_EQ(server.model_requests().size(), 4u);
}

TEST_F(RealClaudeModel, AReplyThatNeverComes) {
  // With a request time-out the client gives up by itself...
  bench.set_env("API_TIMEOUT_MS", "2000");
  server.script(ModelReply::never());
  const ClaudeRun gave_up = ask();
  EXPECT_FALSE(gave_up.timed_out);
  EXPECT_EQ(parse_result(gave_up).value("is_error", false), true) << gave_up.out;

  // ...without one it hangs, and the bench's limit ends it and all it started.
  bench.set_env("API_TIMEOUT_MS", "600000");
  server.script(ModelReply::never());
  const auto started = std::chrono::steady_clock::now();
  const ClaudeRun hung = ask(20s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.exit_code, -1);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(server.model_requests().size(), 2u);
}

}  // namespace
}  // namespace vurn
