// The plugin and the message hooks in the real Claude Code CLI (the pinned
// release, Linux only), with the scripted model server standing in for the
// model API. Every run has a throwaway home, configuration folder and data
// home, and a time limit. Skipped when the CLI is not installed
// (scripts/install-deps claude).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/spool.h"
#include "store/handoff.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/eventually.h"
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
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The plugin folder and its installation.

class RealClaudePlugin : public test::RealClaudeTest {
 protected:
  /// `claude plugin validate --strict --json` of a folder: whether it passed,
  /// and every warning and error it reported.
  std::pair<bool, std::vector<std::string>> validate(const fs::path& folder) {
    const ClaudeRun r =
        bench.run({"plugin", "validate", "--strict", "--json", util::to_utf8(folder)}, {}, 60s);
    const json report = parse_result(r);
    std::vector<std::string> findings;
    auto collect = [&](const json& part) {
      for (const char* key : {"errors", "warnings"}) {
        if (!part.contains(key)) continue;
        for (const auto& f : part[key])
          findings.push_back(f.value("path", "") + ": " + f.value("message", ""));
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
  const fs::path source = test::source_dir() / "plugin";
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
  const fs::path version_folder =
      bench.config_dir() / "plugins" / "cache" / "dornik" / "vorq" / "1.10.0";
  EXPECT_EQ(fs::path(*install), version_folder);

  // P/V/N: the executable at the root of the version folder, beside hooks/.
  const fs::path exe = version_folder / "vurn";
  ASSERT_TRUE(fs::is_regular_file(exe));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(util::read_file(version_folder / "hooks" / "hooks.json"),
            util::read_file(test::assembled_plugin() / "hooks" / "hooks.json"));
  for (const char* command : {"live", "listen", "live-stop", "listen-stop"}) {
    EXPECT_TRUE(fs::is_regular_file(version_folder / "commands" / (std::string(command) + ".md")))
        << command;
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

class RealClaudeSession : public test::RealClaudeSessionTest {
 protected:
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
  EXPECT_NE(contexts[0].second.find("hello from the spool"), std::string::npos)
      << contexts[0].second;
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
  EXPECT_EQ(count_of(requests[2].body, "sent mid-turn"), 2u)
      << "the command and the hook's context";
}

TEST_F(RealClaudeSession, HooksOfAGitInstallRunFromTheCacheVersionFolder) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin_from_git());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());
  ASSERT_NO_FATAL_FAILURE(send("via the cache"));
  const fs::path version_folder =
      bench.config_dir() / "plugins" / "cache" / "dornik" / "vorq" / "1.10.0";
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
  EXPECT_NE(log->find("\"" + util::to_utf8(version_folder / "vurn") + "\" hook-prompt"),
            std::string::npos);
}

// A subagent's tool calls carry its agent_id: what its hooks handed out
// would reach only the subagent. The message waits for the main agent's next
// tool call, which gets it once.
TEST_F(RealClaudeSession, ASubagentRunningToolsLeavesTheMessageToTheMainAgent) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());
  const std::string vurn = util::to_utf8(test::bin_path("vurn"));
  server.script(ModelReply::tool_use("Agent", json{{"description", "run the tools"},
                                                   {"prompt", "run two commands"},
                                                   {"subagent_type", "general-purpose"},
                                                   {"run_in_background", false}}
                                                  .dump()));
  // The subagent: its first tool call sends the message, its second must
  // leave it waiting.
  server.script(ModelReply::bash("printf 'for the main agent' | '" + vurn + "' send demo peer"));
  server.script(ModelReply::bash("true"));
  server.script(ModelReply::text("subagent done"));
  // The main agent again: its tool call hands the message over.
  server.script(ModelReply::bash("true"));
  server.script(ModelReply::text("all done"));
  const ClaudeRun run = turn({"--session-id", session, "delegate it"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(parse_result(run).value("result", ""), "all done") << run.out << run.err;

  const auto contexts = hook_contexts(bench, session);
  ASSERT_EQ(contexts.size(), 1u) << testing::PrintToString(contexts);
  EXPECT_EQ(contexts[0].first, "PreToolUse");
  EXPECT_NE(contexts[0].second.find("for the main agent"), std::string::npos);
  EXPECT_EQ(waiting(), 0);

  // The subagent's requests (the second to the fourth) saw no message; the
  // main agent's last one saw it once, from its own hook.
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_NE(requests[1].body.find("run two commands"), std::string::npos);
  const std::string shown = "for the main agent</EVENT>";
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(count_of(requests[i].body, shown), 0u) << "request " << i;
  }
  EXPECT_EQ(count_of(requests[5].body, shown), 1u);
  // Nor does the subagent's own transcript hold it.
  const fs::path subagents = bench.transcript(session).parent_path() / session / "subagents";
  std::size_t transcripts = 0;
  for (const auto& entry : fs::directory_iterator(subagents)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++transcripts;
    const auto text = util::read_file(entry.path()).value_or("");
    EXPECT_EQ(text.find(shown), std::string::npos) << entry.path();
  }
  EXPECT_EQ(transcripts, 1u);
}

// `claude --resume` runs the session in a new process. A perch it set up
// itself is still its own: the resumed start shows the perch's block, and
// the first prompt brings the message spooled while the session was away.
TEST_F(RealClaudeSession, AResumedSessionGetsItsPerchTheMessageSpooledMeanwhileAndItsResumeText) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  const std::string vurn = util::to_utf8(test::bin_path("vurn"));
  server.script(ModelReply::bash("'" + vurn + "' setup demo"));
  server.script(ModelReply::text("set up"));
  const ClaudeRun first = turn({"--session-id", session, "set up a perch"});
  ASSERT_FALSE(first.timed_out);
  ASSERT_EQ(parse_result(first).value("result", ""), "set up") << first.out << first.err;
  const auto before = common::read_info(common::perch_dir("demo").value());
  ASSERT_TRUE(before.has_value());
  // The perch names the session that set it up, from the session's own
  // VURN_SESSION_ID.
  EXPECT_EQ(before->session_id, session);
  ASSERT_TRUE(before->parent_pid.has_value());

  ASSERT_NO_FATAL_FAILURE(send("sent while the session was away"));
  ASSERT_EQ(waiting(), 1);

  server.script(ModelReply::text("welcome back"));
  const fs::path debug = bench.root() / "debug.txt";
  const ClaudeRun resumed =
      turn({"--resume", session, "--debug-file", util::to_utf8(debug)}, "anything new?");
  ASSERT_FALSE(resumed.timed_out);
  EXPECT_EQ(parse_result(resumed).value("result", ""), "welcome back")
      << resumed.out << resumed.err;

  // The message, once, through the resumed session's first prompt.
  const auto contexts = hook_contexts(bench, session);
  ASSERT_EQ(contexts.size(), 1u) << testing::PrintToString(contexts);
  EXPECT_EQ(contexts[0].first, "UserPromptSubmit");
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(count_of(requests[2].body, "sent while the session was away"), 1u);
  EXPECT_EQ(waiting(), 0);

  // The resume text of the perch.
  const auto resume_text = test::logged_hook_text(debug, "SessionStart:resume (SessionStart)");
  ASSERT_TRUE(resume_text.has_value()) << util::read_file(debug).value_or("").substr(0, 2000);
  EXPECT_NE(resume_text->find("<vurn-active-perch id=\"demo\" live=\"false\">"), std::string::npos)
      << *resume_text;

  // The perch followed the session into its new process.
  const auto after = common::read_info(common::perch_dir("demo").value());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->session_id, session);
  EXPECT_NE(after->parent_pid, before->parent_pid);
}

// The stream of /vorq:listen as Claude Code's Monitor tool runs it: the
// Monitor expires, the agent re-arms it as the command says (allowed by the
// literal-path rule the README gives, since the re-arm is outside the slash
// command's own turn), and the re-armed stream keeps delivering.
TEST_F(RealClaudeSession, APluginMonitorStreamReArmedAfterExpiryKeepsDelivering) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  ASSERT_NO_FATAL_FAILURE(perch_for_session());
  ASSERT_NO_FATAL_FAILURE(bench.allow_installed_vurn());
  // The stream's command as the slash command's text gives it.
  const std::string command = bench.listen_command("demo", session);
  ASSERT_FALSE(command.empty());
  const auto monitor = [&](int timeout_ms) {
    return ModelReply::tool_use(
        "Monitor",
        json{{"description", "[INCOMING VURN]"}, {"timeout_ms", timeout_ms}, {"command", command}}
            .dump());
  };
  constexpr const char* kStarted = "Monitor started (task";
  constexpr const char* kExpired = "[Monitor expired after";
  // The Monitor is a deferred tool: loaded first, then started with a short
  // timeout so that it expires in the test.
  server.script(
      ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})"));
  server.script(monitor(4000));
  // What comes next depends on when events and the expiry arrive.
  server.respond_with([&](const test::RecordedRequest& r) {
    const std::size_t expired = count_of(r.body, kExpired);
    if (expired == 1 && count_of(r.body, kStarted) == 1) return monitor(15000);
    return ModelReply::text(expired >= 2 ? "done listening" : "noted");
  });

  // A message for each stream, sent once that stream has started.
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    for (const auto& [streams, body] : std::vector<std::pair<std::size_t, std::string>>{
             {1, "first message"}, {2, "second message"}}) {
      (void)test::eventually(
          deadline - std::chrono::steady_clock::now(),
          [&] {
            const auto requests = server.model_requests();
            return !requests.empty() && count_of(requests.back().body, kStarted) >= streams;
          },
          50ms);
      (void)test::run_process(test::bin_path("vurn"), {"send", "demo", "peer"}, body);
    }
  });
  const ClaudeRun run = bench.run(
      {"-p", "--output-format", "json", "--session-id", session, "/vorq:listen demo"}, {}, 180s);
  sender.join();
  ASSERT_FALSE(run.timed_out);
  const json result = parse_result(run);
  EXPECT_EQ(result.value("result", ""), "done listening") << run.out << run.err;
  EXPECT_EQ(result.value("permission_denials", json::array()), json::array()) << run.out;

  const auto requests = server.model_requests();
  ASSERT_FALSE(requests.empty());
  // Claude Code filled the command in as the test did, with the Monitor's
  // longest timeout for the agent to use.
  const std::string quoted = json(command).dump();
  EXPECT_NE(requests[0].body.find(quoted.substr(1, quoted.size() - 2)), std::string::npos)
      << requests[0].body.substr(0, 3000);
  EXPECT_NE(requests[0].body.find("`timeout_ms` 1800000"), std::string::npos);
  // Two streams, two expiries, and each message shown exactly once.
  const std::string& last = requests.back().body;
  EXPECT_EQ(count_of(last, kStarted), 2u);
  EXPECT_EQ(count_of(last, kExpired), 2u);
  for (const char* body : {"first message", "second message"}) {
    EXPECT_EQ(count_of(last, body), 1u) << body;
  }
  EXPECT_EQ(waiting(), 0);
  // Both streams let the perch go when they ended.
  const auto record = common::read_info(common::perch_dir("demo").value());
  ASSERT_TRUE(record && record->pid.as_text());
  EXPECT_EQ(*record->pid.as_text(), "BUSY");
}

// ---------------------------------------------------------------------------
// A session still running the hooks of an older version after the real
// `claude plugin update`.

class RealClaudeUpdate : public test::RealClaudeTest {
 protected:
  void SetUp() override {
    RealClaudeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Claude Code's configuration where it is by default, in the home folder,
    // so that its own settings.json is the one the sync keeps in step.
    bench.set_env("CLAUDE_CONFIG_DIR", util::to_utf8(config()));
    bench.use_server(server);
  }
  fs::path config() const { return bench.home() / ".claude"; }
  fs::path plugin_dir() const { return config() / "plugins" / "cache" / "dornik" / "vorq"; }
  std::string exe(const std::string& version) const {
    return util::to_utf8(plugin_dir() / version / "vurn");
  }

  /// Makes the marketplace copy version 1.10.1: the manifests say so, the
  /// executable is another build (bytes added) and the hooks register one
  /// event more. Then updates the plugin as a user would.
  void publish_and_update() {
    const fs::path market = bench.installed_marketplace();
    for (const fs::path& manifest : {market / ".claude-plugin" / "marketplace.json",
                                     market / "vorq" / ".claude-plugin" / "plugin.json"}) {
      auto text = util::read_file(manifest);
      ASSERT_TRUE(text.has_value()) << manifest;
      json j = json::parse(*text);
      if (j.contains("plugins")) j["plugins"][0]["version"] = "1.10.1";
      else j["version"] = "1.10.1";
      ASSERT_TRUE(util::write_file(manifest, j.dump(2)));
    }
    std::FILE* f = std::fopen((market / "vorq" / "vurn").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("build 1.10.1", f);
    std::fclose(f);
    const fs::path hooks = market / "vorq" / "hooks" / "hooks.json";
    json registration = json::parse(util::read_file(hooks).value());
    registration["hooks"]["SessionEnd"] = json::parse(
        R"([{"hooks": [{"type": "command", "command": "\"${CLAUDE_PLUGIN_ROOT}/vurn\" cleanup-session"}]}])");
    ASSERT_TRUE(util::write_file(hooks, registration.dump(2)));

    const ClaudeRun market_update =
        bench.run({"plugin", "marketplace", "update", "dornik"}, {}, 60s);
    ASSERT_EQ(market_update.exit_code, 0) << market_update.out << market_update.err;
    const ClaudeRun update = bench.run({"plugin", "update", "vorq@dornik"}, {}, 60s);
    ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  }

  ModelServer server;
  ClaudeBench bench;
};

TEST_F(RealClaudeUpdate, TheOldVersionsSessionStartMovesTheSessionToTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(bench.install_plugin());
  // The user's own settings beside what Claude Code wrote there.
  const fs::path settings = config() / "settings.json";
  json user = json::parse(util::read_file(settings).value());
  ASSERT_TRUE(user.contains("enabledPlugins")) << user.dump();
  user["permissions"] = {{"allow", {"Bash(echo:*)"}}, {"deny", json::array()}};
  user["env"] = {{"USER_KEY", "kept"}};
  user["includeCoAuthoredBy"] = false;
  ASSERT_TRUE(util::write_file(settings, user.dump(4)));
  ASSERT_NO_FATAL_FAILURE(publish_and_update());

  // What the update left: the old folder marked, the manifest on the new one.
  ASSERT_TRUE(util::exists(plugin_dir() / "1.10.0" / ".orphaned_at"));
  ASSERT_FALSE(util::exists(plugin_dir() / "1.10.1" / ".orphaned_at"));
  const auto manifest = util::read_file(config() / "plugins" / "installed_plugins.json");
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(common::plugin_install_path(*manifest), util::to_utf8(plugin_dir() / "1.10.1"));
  const auto new_build = util::read_file(plugin_dir() / "1.10.1" / "vurn");
  ASSERT_TRUE(new_build.has_value() && new_build->ends_with("build 1.10.1"));
  ASSERT_NE(util::read_file(plugin_dir() / "1.10.0" / "vurn"), new_build);

  // A session that still runs the 1.10.0 hooks starts: its environment file
  // holds what the hook published for the old executable.
  const std::string session = util::uuid_v4();
  const fs::path env_file = config() / "session-env" / session / "sessionstart-hook-0.sh";
  fs::create_directories(env_file.parent_path());
  ASSERT_TRUE(util::write_file(env_file, "export VURN=\"" + exe("1.10.0") + "\"\nexport LIVE=\"" +
                                             exe("1.10.0") + " live\"\nexport VURN_SESSION_ID=\"" +
                                             session + "\"\n"));
  const json input = {{"session_id", session},
                      {"transcript_path", "/dev/null"},
                      {"cwd", util::to_utf8(bench.work_dir())},
                      {"hook_event_name", "SessionStart"},
                      {"source", "startup"}};
  test::ProcessResult hook;
  {
    // The hook's environment as Claude Code gives it.
    test::EnvGuard hook_env;
    for (const auto& [name, value] : bench.environment()) hook_env.set(name.c_str(), value);
    hook_env.set("USERPROFILE", std::nullopt);
    hook_env.set("CLAUDE_ENV_FILE", util::to_utf8(env_file));
    hook =
        test::run_process(plugin_dir() / "1.10.0" / "vurn", {"plugin-session-start"}, input.dump());
  }
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_NE(hook.err.find("[vurn] version trampoline: upgrading from 1.10.0 to 1.10.1\n"),
            std::string::npos)
      << hook.err;
  EXPECT_NE(hook.err.find("[vurn] synced settings.json env: VURN=" + exe("1.10.1") +
                          " LIVE=" + exe("1.10.1") + " live\n"),
            std::string::npos)
      << hook.err;

  // The environment file names the new executable only.
  const std::string env_text = util::read_file(env_file).value_or("");
  EXPECT_NE(env_text.find("export VURN=\"" + exe("1.10.1") + "\"\n"), std::string::npos)
      << env_text;
  EXPECT_NE(env_text.find("export LIVE=\"" + exe("1.10.1") + " live\"\n"), std::string::npos)
      << env_text;
  EXPECT_NE(env_text.find("export VURN_SESSION_ID=\"" + session + "\"\n"), std::string::npos)
      << env_text;
  EXPECT_EQ(env_text.find("/1.10.0/"), std::string::npos) << env_text;
  // The old folder, from which the session's hooks still run, holds the new
  // executable and the new hook registration.
  EXPECT_EQ(util::read_file(plugin_dir() / "1.10.0" / "vurn"), new_build);
  EXPECT_EQ(util::read_file(plugin_dir() / "1.10.0" / "hooks" / "hooks.json"),
            util::read_file(plugin_dir() / "1.10.1" / "hooks" / "hooks.json"));
  // settings.json: every key as it was and where it was, "env" with the two
  // paths after the user's own.
  const json synced = json::parse(util::read_file(settings).value_or("null"), nullptr, false);
  ASSERT_TRUE(synced.is_object());
  json expected = user;
  expected["env"]["VURN"] = exe("1.10.1");
  expected["env"]["LIVE"] = exe("1.10.1") + " live";
  EXPECT_EQ(synced.dump(), expected.dump());

  // Claude Code takes the synced settings: the plugin is still enabled, the
  // user's own variable reaches the session's shell, and so do the two paths
  // the new session's own start published: an executable of the new build
  // (Claude Code 2.1.328 runs a folder marketplace's hooks from where it
  // finds the plugin, which need not be the cache folder).
  server.script(ModelReply::bash("echo \"vurn=$VURN|live=$LIVE|user=$USER_KEY\""));
  server.script(ModelReply::text("done"));
  const ClaudeRun run = bench.run(
      {"-p", "--output-format", "json", "--allowed-tools", "Bash", "--", "show them"}, {}, 180s);
  EXPECT_EQ(parse_result(run).value("result", ""), "done") << run.out << run.err;
  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].body;
  const std::size_t shown = body.find("\"content\":\"vurn=");
  ASSERT_NE(shown, std::string::npos) << body.substr(0, 2000);
  const std::size_t from = shown + std::string("\"content\":\"vurn=").size();
  const std::size_t bar = body.find('|', from);
  ASSERT_NE(bar, std::string::npos) << body.substr(shown, 600);
  const std::string published = body.substr(from, bar - from);
  const std::string rest = "|live=" + published + " live|user=kept\"";
  EXPECT_EQ(body.substr(bar, rest.size()), rest) << body.substr(shown, 600);
  EXPECT_EQ(util::read_file(util::u8path(published)), new_build) << published;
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
  EXPECT_EQ(parse_result(retried).value("result", ""), "after a retry")
      << retried.out << retried.err;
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
