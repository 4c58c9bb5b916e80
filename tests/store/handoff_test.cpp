/*
 * Tests how the handoff code finds a newer installed copy of the executable. plugin_install_path
 * reads the installPath of the first vorq@dornik record from the manifest text. The
 * HandoffAvailable fixture builds a temporary configuration folder with version directories and
 * copies a helper program into them. It then points the manifest at one version and runs a copy
 * with the argument handoff; that copy prints either the path of a newer executable or none.
 */
#include "store/handoff.h"

#include <gtest/gtest.h>

#include "support/plugin_cache.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/same_file.h"
#include "util/spawn.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

// Any manifest that is not an object with a plugins object mapping vorq@dornik to a non-empty
// array whose first element holds a string installPath yields nullopt, and so does empty or
// truncated text.
TEST(PluginInstallPath, TakesTheFirstRecordOfThePluginOnly) {
  struct Case {
    const char* manifest;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"version": 2, "plugins": {"vorq@dornik": [{"installPath": "/path/to/vorq", "version": "1.8.5"}]}})",
       "/path/to/vorq"},
      {R"({"plugins": {"vorq@dornik": [{"installPath": "/first"}, {"installPath": "/second"}]}})",
       "/first"},
      {R"({"plugins": {"vorq@dornik": []}})", std::nullopt},
      {R"({"version": 2, "plugins": {"other@mp": [{"installPath": "/x"}]}})", std::nullopt},
      {R"({"plugins": "not an object"})", std::nullopt},
      {R"({"plugins": {"vorq@dornik": [{"version": "1.8.5"}]}})", std::nullopt},
      {R"({"plugins": {"vorq@dornik": [{"installPath": 7}]}})", std::nullopt},
      {R"({"plugins": {"vorq@dornik": ["/x"]}})", std::nullopt},
      {R"({"plugins": {"vorq@dornik": {"installPath": "/x"}}})", std::nullopt},
      {R"({"version": 2})", std::nullopt},
      {R"([{"plugins": {}}])", std::nullopt},
      {R"({"plugins": {"vorq@dornik": [{"installPath": "/x"}])", std::nullopt},  // cut short
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_install_path(c.manifest), c.path) << c.manifest;
}

// A fake Claude configuration folder with a plugin cache of version folders.
// Copies of the spawn_child helper stand in for installed executables; each
// copy, run, answers what handoff_available says from where it sits.
class HandoffAvailable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the lookup at the fixture's temporary folder, so no manifest from the real home
    // directory is read.
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config()));
    fs::create_directories(config() / "plugins");
  }
  fs::path config() const { return dir.path() / "claude"; }
  fs::path version_dir(const std::string& v) const { return test::plugin_version_dir(config(), v); }
  // Puts a copy of the stand-in executable into `folder` and returns its path.
  static fs::path install(const fs::path& folder) {
    // Each call makes a separate copy, so the running copy and the candidate are distinct files
    // that is_same_file can tell apart.
    return test::install_program(test::bin_path("spawn_child"), folder);
  }
  // Writes a manifest with a single vorq@dornik record whose installPath is install_path,
  // JSON-escaped by quoted.
  void manifest(const std::string& install_path) const {
    write_manifest(
        R"({"version": 2, "plugins": {"vorq@dornik": [{"scope": "user", "installPath": )" +
        quoted(install_path) + R"(, "version": "x"}]}})");
  }
  void write_manifest(const std::string& text) const {
    ASSERT_TRUE(util::write_file(config() / "plugins" / "installed_plugins.json", text));
  }
  // Puts a backslash before each backslash and double quote and wraps the result in quotes, so a
  // path like C:\a becomes the JSON string "C:\\a".
  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // What the executable at `exe` answers.
  std::string ask(const fs::path& exe) const {
    // Runs the copy with the single argument handoff and captures its standard output; a failed
    // spawn records a test failure and yields an empty answer.
    auto r = util::spawn_capture_no_inherit(exe, {"handoff"}, {});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->stdout_bytes : "";
  }

  TempDir dir;
  EnvGuard env;
};

TEST_F(HandoffAvailable, NamesTheNewerInstalledExecutable) {
  // Versions compare by number, not as text: the copy runs from 1.9.0 and the manifest names
  // 1.10.0, and since 10 > 9 the latter is newer, although the string "1.10.0" sorts before
  // "1.9.0".
  const fs::path running = install(version_dir("1.9.0") / "bin");
  const fs::path newer = install(version_dir("1.10.0") / "bin");
  manifest(util::to_utf8(version_dir("1.10.0")));
  // The answer is a path string; is_same_file compares it with the installed copy by file identity
  // rather than by spelling.
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(running)), newer)) << ask(running);
  // The newer one itself, and an older one, see nothing to hand over to.
  EXPECT_EQ(ask(newer), "none");
  const fs::path older = install(version_dir("1.8.0") / "bin");
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(older)), newer));
}

TEST_F(HandoffAvailable, ExecutableBesideTheVersionFolderWorksToo) {
  const fs::path running = install(version_dir("1.9.0"));
  const fs::path newer = install(version_dir("1.10.0"));
  // Here the installPath carries a trailing slash, and the executables sit directly in the version
  // folders rather than in bin; the newer one is still found.
  manifest(util::to_utf8(version_dir("1.10.0")) + "/");
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(running)), newer)) << ask(running);
}

TEST_F(HandoffAvailable, AnswersNoneWheneverItCannotTell) {
  // Running from 1.10.0, each manifest below fails to parse, names another plugin, names an older
  // or the same version, names a version folder with no executable, or names a folder whose name
  // is no version, so every answer must be none.
  const fs::path running = install(version_dir("1.10.0") / "bin");
  install(version_dir("1.9.0") / "bin");
  fs::create_directories(version_dir("1.11.0") / "bin");  // installed, executable missing
  install(version_dir("nightly") / "bin");
  struct Case {
    const char* what;
    std::optional<std::string> manifest;
  } cases[] = {
      {"no manifest", std::nullopt},
      {"malformed manifest", R"({"plugins": )"},
      {"other plugin only", R"({"plugins": {"other@mp": [{"installPath": "/x"}]}})"},
      {"older install", R"({"plugins": {"vorq@dornik": [{"installPath": )" +
                            quoted(util::to_utf8(version_dir("1.9.0"))) + "}]}}"},
      {"same install", R"({"plugins": {"vorq@dornik": [{"installPath": )" +
                           quoted(util::to_utf8(version_dir("1.10.0"))) + "}]}}"},
      {"no executable there", R"({"plugins": {"vorq@dornik": [{"installPath": )" +
                                  quoted(util::to_utf8(version_dir("1.11.0"))) + "}]}}"},
      {"not a version", R"({"plugins": {"vorq@dornik": [{"installPath": )" +
                            quoted(util::to_utf8(version_dir("nightly"))) + "}]}}"},
      {"empty install path", R"({"plugins": {"vorq@dornik": [{"installPath": ""}]}})"},
  };
  // The manifest is removed before each case so that a case without manifest text really has none;
  // the error_code overload of remove tolerates a file that is already gone.
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(config() / "plugins" / "installed_plugins.json", ec);
    if (c.manifest) write_manifest(*c.manifest);
    EXPECT_EQ(ask(running), "none") << c.what;
  }
}

TEST_F(HandoffAvailable, TheTargetAWrapperRefusedIsNoHandOffUntilAnotherOneComes) {
  const fs::path running = install(version_dir("1.9.0") / "bin");
  const fs::path newer = install(version_dir("1.10.0") / "bin");
  manifest(util::to_utf8(version_dir("1.10.0")));
  // Named through another spelling of the same file.
  env.set(HANDOFF_REFUSED_ENV,
          util::to_utf8(version_dir("1.10.0") / "." / "bin" / newer.filename()));
  // The refusal names the 1.10.0 executable through a path containing "." and is still matched by
  // file identity, so the only newer copy is held back.
  EXPECT_EQ(ask(running), "none");
  // A newer install that the refusal does not name is offered again.
  const fs::path newest = install(version_dir("1.11.0") / "bin");
  manifest(util::to_utf8(version_dir("1.11.0")));
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(running)), newest)) << ask(running);
  // An empty refusal value refuses nothing, so the newest copy stays offered.
  env.set(HANDOFF_REFUSED_ENV, "");
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(running)), newest)) << ask(running);
}

TEST_F(HandoffAvailable, RunningFromAFolderThatIsNoVersionNeverHandsOver) {
  install(version_dir("99.0.0") / "bin");
  manifest(util::to_utf8(version_dir("99.0.0")));
  // The running copy's parent folder is not a version, so even a manifest naming 99.0.0 yields
  // none.
  const fs::path running = install(dir.path() / "build" / "dev" / "bin");
  EXPECT_EQ(ask(running), "none");
}

TEST_F(HandoffAvailable, WithoutClaudeConfigDirTheHomeFolderIsUsed) {
  const fs::path home = dir.path() / "home";
  // With CLAUDE_CONFIG_DIR empty, the lookup falls back to .claude under the home folder; HOME and
  // USERPROFILE are both set to the same folder.
  env.set("CLAUDE_CONFIG_DIR", "");
  env.set("HOME", util::to_utf8(home));
  env.set("USERPROFILE", util::to_utf8(home));
  const fs::path cache = home / ".claude" / "plugins" / "cache" / "dornik" / "vorq";
  const fs::path running = install(cache / "1.0.0" / "bin");
  const fs::path newer = install(cache / "1.0.1" / "bin");
  ASSERT_TRUE(util::write_file(home / ".claude" / "plugins" / "installed_plugins.json",
                               R"({"plugins": {"vorq@dornik": [{"installPath": )" +
                                   quoted(util::to_utf8(cache / "1.0.1")) + "}]}}"));
  EXPECT_TRUE(util::is_same_file(util::u8path(ask(running)), newer)) << ask(running);

  // With neither home variable set, no manifest can be found and the answer is none.
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(ask(running), "none");
}

}  // namespace
}  // namespace vurn::common
