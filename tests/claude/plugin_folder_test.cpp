// The plugin folder as the build assembles it, on each platform: the hook
// registration names the executable that sits beside it and subcommands it
// accepts, and the manifest and marketplace agree with the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/claude_bench.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json read_json(const fs::path& p) {
  const auto text = util::read_file(p);
  EXPECT_TRUE(text.has_value()) << p;
  return json::parse(text.value_or("{}"));
}

TEST(PluginFolder, HooksRunTheExecutableBesideThemWithSubcommandsItKnows) {
  const fs::path plugin = test::assembled_plugin();
  const std::string exe_name = test::bin_path("vurn").filename().string();
  ASSERT_TRUE(fs::is_regular_file(plugin / exe_name)) << plugin / exe_name;

  struct Expected {
    const char* matcher;  ///< nullptr: no matcher
    const char* command;
  };
  const std::map<std::string, Expected> expected = {
      {"SessionStart", {nullptr, "plugin-session-start"}},
      {"PreToolUse", {"*", "hook-check"}},
      {"UserPromptSubmit", {nullptr, "hook-prompt"}},
      {"Notification", {"idle_prompt", "hook-idle"}},
      {"SubagentStart", {nullptr, "hook-subagent-start"}},
      {"SubagentStop", {nullptr, "hook-subagent-stop"}},
  };
  const json hooks = read_json(plugin / "hooks" / "hooks.json")["hooks"];
  ASSERT_EQ(hooks.size(), expected.size()) << hooks.dump(2);
  for (const auto& [event, want] : expected) {
    ASSERT_TRUE(hooks.contains(event)) << event;
    ASSERT_EQ(hooks[event].size(), 1u) << event;
    const json& group = hooks[event][0];
    if (want.matcher != nullptr) {
      EXPECT_EQ(group.value("matcher", ""), want.matcher) << event;
    } else {
      EXPECT_FALSE(group.contains("matcher")) << event;
    }
    ASSERT_EQ(group["hooks"].size(), 1u) << event;
    EXPECT_EQ(group["hooks"][0]["type"], "command");
    // The plugin root quoted, since an installed path may hold blanks.
    EXPECT_EQ(group["hooks"][0]["command"],
              "\"${CLAUDE_PLUGIN_ROOT}/" + exe_name + "\" " + want.command)
        << event;
    const auto help = test::run_process(plugin / exe_name, {want.command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << want.command << ": " << help.err;
  }
}

TEST(PluginFolder, ManifestMarketplaceAndCommandsAgreeWithTheProgram) {
  const json manifest = read_json(test::assembled_plugin() / ".claude-plugin" / "plugin.json");
  EXPECT_EQ(manifest["name"], "vorq");
  const auto version = test::run_process(test::bin_path("vurn"), {"--version"});
  EXPECT_EQ(version.out, "vurn " + manifest["version"].get<std::string>() + "\n");

  const json market =
      read_json(test::assembled_marketplace() / ".claude-plugin" / "marketplace.json");
  EXPECT_EQ(market["name"], "dornik");
  ASSERT_EQ(market["plugins"].size(), 1u);
  EXPECT_EQ(market["plugins"][0]["name"], "vorq");
  EXPECT_EQ(market["plugins"][0]["source"], "./vorq");
  EXPECT_EQ(market["plugins"][0]["version"], manifest["version"]);

  // Each slash command runs its command of the program by the plugin's own
  // path, which Claude Code fills in: a literal command that a permission
  // rule can allow (one with a shell variable never is).
  const std::string exe =
      "\"${CLAUDE_PLUGIN_ROOT}/" + test::bin_path("vurn").filename().string() + "\" ";
  const std::map<std::string, std::string> commands = {
      {"live", exe + "live start"},
      {"listen", exe + "poll"},
      {"live-stop", exe + "live stop"},
      {"listen-stop", exe + "stop"},
  };
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(test::assembled_plugin() / "commands")) {
    ++files;
    const std::string name = entry.path().stem().string();
    ASSERT_TRUE(commands.contains(name)) << "unexpected command file " << entry.path();
    const auto text = util::read_file(entry.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("---\ndescription: ")) << name;
    EXPECT_NE(text->find(commands.at(name)), std::string::npos) << name;
    EXPECT_EQ(text->find("$VURN"), std::string::npos) << name;
    EXPECT_EQ(text->find("$LIVE"), std::string::npos) << name;
  }
  EXPECT_EQ(files, commands.size());
}

/// The line of a command text that starts the stream: the Monitor's command.
std::string monitor_command(const std::string& text) {
  const auto at = text.find("\"${CLAUDE_PLUGIN_ROOT}/");
  const auto poll = text.find(" poll ", at);
  auto line_start = text.rfind('\n', poll) + 1;
  while (text[line_start] == ' ') ++line_start;
  return text.substr(line_start, text.find('\n', poll) - line_start);
}

// The stream commands as Claude Code's Monitor tool takes them: its longest
// timeout, a re-arm at every expiry, and for the Bash fallback where its
// output is. The command itself, filled in as Claude Code fills it in, is one
// the program runs.
TEST(PluginFolder, TheStreamCommandsFitTheMonitorTool) {
  struct Case {
    const char* file;
    const char* args;  ///< what the session passes for $ARGUMENTS or <agent-id>
    const char* state;
  };
  for (const Case c : {Case{"listen", "$ARGUMENTS", "listener"}, {"live", "<agent-id>", "live"}}) {
    const auto text =
        util::read_file(test::assembled_plugin() / "commands" / (std::string(c.file) + ".md"));
    ASSERT_TRUE(text.has_value()) << c.file;
    EXPECT_NE(text->find("allowed-tools: Bash, Monitor, Read"), std::string::npos) << c.file;
    EXPECT_NE(text->find("`timeout_ms` 1800000"), std::string::npos) << c.file;
    EXPECT_NE(text->find("Re-arm it at every expiry"), std::string::npos) << c.file;
    EXPECT_NE(text->find("`<output-file>` with the Read tool"), std::string::npos) << c.file;
    // A Monitor option of older texts that this Claude Code does not have.
    EXPECT_EQ(text->find("persistent"), std::string::npos) << c.file;

    std::string command = monitor_command(*text);
    const std::string root = "\"${CLAUDE_PLUGIN_ROOT}/";
    ASSERT_TRUE(command.starts_with(root)) << command;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {c.args, "demo"}, {"${CLAUDE_SESSION_ID}", "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"}}) {
      const auto at = command.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in " << command;
      command.replace(at, from.size(), to);
    }
    std::vector<std::string> words;
    for (std::size_t at = command.find("\" ") + 2; at < command.size();) {
      const auto end = std::min(command.find(' ', at), command.size());
      words.push_back(command.substr(at, end - at));
      at = end + 1;
    }
    // One pulse at once instead of a long watch.
    words.insert(words.end(), {"--pulse-interval", "0"});
    test::EnvGuard env;
    test::TempDir home;
    env.set("VORQ_HOME", util::to_utf8(home.path()));
    const auto ran =
        test::run_process(test::assembled_plugin() / test::bin_path("vurn").filename(), words);
    EXPECT_EQ(ran.exit_code, 0) << command << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with("PULSE_TRIGGER")) << ran.out;
    const auto info = util::read_file(home.path() / "vurnery" / "demo" / "info.json").value_or("");
    EXPECT_NE(info.find("\"session_id\":\"0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\""),
              std::string::npos)
        << info;
    EXPECT_NE(info.find(std::string("\"state\":\"") + c.state + "\""), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace vurn
