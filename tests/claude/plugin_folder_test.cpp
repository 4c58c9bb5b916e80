// The plugin folder as the build assembles it, on each platform: the hook
// registration names the executable that sits beside it and subcommands it
// accepts, and the manifest and marketplace agree with the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/claude_bench.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"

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

  // Each slash command runs its command of the program through the session's
  // $LIVE or $VURN.
  const std::map<std::string, std::string> commands = {
      {"live", "$LIVE start"},
      {"listen", "$VURN poll"},
      {"live-stop", "$LIVE stop"},
      {"listen-stop", "$VURN stop"},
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
  }
  EXPECT_EQ(files, commands.size());
}

}  // namespace
}  // namespace vurn
