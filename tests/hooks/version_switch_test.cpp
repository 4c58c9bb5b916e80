/*
 * Tests the version trampoline run at session start: parsing x.y.z folder names, rewriting the
 * session environment file for another executable, and switch_version. Given the running
 * executable's path inside a version folder of a plugin folder, switch_version picks the newest
 * usable sibling version, points the environment file at it and copies that version's executable
 * and hooks/hooks.json back into the running folder. It returns the lines it reports, the upgrade
 * line first and then one per failed backfill; with nothing newer, or outside a version folder, it
 * returns no lines and changes nothing.
 */
#include "hooks/version_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/vurnery.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/slashes.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

// Each piece is decimal ASCII digits, leading zeros allowed, with at most one leading plus sign,
// and must fit an unsigned 32-bit value; a space, a minus sign, a suffix, a prefix, an empty piece
// or a wrong piece count rejects the whole text.
TEST(ParseVersion, ReadsExactlyThreeDecimalPiecesOfAtMost32Bits) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  };
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"1.10.0", Version{1, 10, 0}},
      {"01.002.0003", Version{1, 2, 3}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"4294967295.0.00000000004294967295", Version{4294967295u, 0, 4294967295u}},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.a", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  // Compared as numbers, piece by piece.
  EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
  EXPECT_GT(*parse_version("2.0.0"), *parse_version("1.99.99"));
}

TEST(EnvFileRewrite, ReplacesTheVurnAndLiveLinesAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string vurn = "export VURN=\"/new/vurn\"\n";
  const std::string live = "export LIVE=\"/new/vurn live\"\n";
  // Lines beginning exactly with export VURN= or export LIVE= are each replaced, every copy and in
  // place, by a freshly built line of the same kind for the new path; other lines stay, output
  // uses bare line feeds, and even an empty file comes out as one line feed.
  const Case cases[] = {
      {"the hook's three lines",
       "export VURN=\"/old/vurn\"\nexport LIVE=\"/old/vurn live\"\nexport VURN_SESSION_ID=\"abc\"\n",
       vurn + live + "export VURN_SESSION_ID=\"abc\"\n"},
      {"every copy of a line, other lines in place",
       "A=1\nexport VURN=\"/a\"\nexport LIVE=\"/a live\"\n# note\nexport VURN=\"/b\"\n",
       "A=1\n" + vurn + live + "# note\n" + vurn},
      {"carriage returns before line feeds dropped", "export VURN=\"/old\"\r\nB=2\r\n",
       vurn + "B=2\n"},
      {"a last line without its line feed gets one", "C=3\nexport LIVE=x", "C=3\n" + live},
      {"a bare prefix is a line to replace", "export VURN=\n", vurn},
      {"other spellings stay", "export  VURN=\"/x\"\nexport vurn=\"/x\"\nVURN=\"/x\"\n",
       "export  VURN=\"/x\"\nexport vurn=\"/x\"\nVURN=\"/x\"\n"},
      {"an empty line stays", "A=1\n\nB=2\n", "A=1\n\nB=2\n"},
      {"an empty file", "", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_env_file(c.before, "/new/vurn"), c.after) << c.what;
}

/// A plugin folder of Claude Code's cache with version folders made to
/// measure, and a session environment file.
class VersionSwitch : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(plugin_dir()); }

  fs::path plugin_dir() const { return dir_.path() / "cache" / "dornik" / "vorq"; }
  fs::path env_file() const { return dir_.path() / "session.env"; }
  // The name takes the test binary's own extension, so the fixture matches the platform's
  // executable naming.
  static std::string exe_name() { return "vurn" + util::to_utf8(util::current_exe().extension()); }
  fs::path exe_in(const std::string& version) const {
    return plugin_dir() / version / util::u8path(exe_name());
  }
  std::string exe_text(const std::string& version) const {
    // Forward-slash text is the form the tests pass to switch_version and build the expected
    // environment lines from.
    return util::to_forward_slashes(exe_in(version));
  }

  /// A version folder; with an executable whose content names the folder,
  /// and a hooks.json when asked.
  void version(const std::string& name, bool exe = true, bool hooks = false) {
    const fs::path dir = plugin_dir() / name;
    fs::create_directories(dir);
    if (exe) {
      ASSERT_TRUE(util::write_file(exe_in(name), "program " + name));
    }
    if (hooks) {
      fs::create_directories(dir / "hooks");
      ASSERT_TRUE(util::write_file(dir / "hooks" / "hooks.json", "{\"hooks\": \"" + name + "\"}"));
    }
  }
  void orphan(const std::string& name) {
    // A folder holding .orphaned_at is passed over whatever its version.
    ASSERT_TRUE(util::write_file(plugin_dir() / name / ".orphaned_at", "1765800000000"));
  }
  /// The environment file as the session-start hook leaves it for `version`.
  void env_for(const std::string& version) {
    ASSERT_TRUE(util::write_file(env_file(), env_vurn_line(exe_text(version)) +
                                                 env_live_line(exe_text(version)) +
                                                 "export VURN_SESSION_ID=\"sid\"\n"));
  }
  std::string env_text() const { return util::read_file(env_file()).value_or("<missing>"); }

  test::TempDir dir_;
};

TEST_F(VersionSwitch, PicksTheNewestUsableSiblingAndBackfillsTheRunningFolder) {
  version("1.2.3");
  version("1.2.4", true, true);
  version("1.3.0", true, true);
  orphan("1.3.0");
  version("1.9.0", /*exe=*/false, true);
  // Of the siblings only 1.2.4 qualifies: 1.3.0 is orphaned, 1.9.0 has no executable, these names
  // don't parse as three-piece versions, and 2.0.0 is a file, not a folder.
  for (const char* not_a_version : {"1.5", "1.5.0.1", "1.a.0", "1 .5.0", "latest"}) {
    version(not_a_version);
  }
  ASSERT_TRUE(util::write_file(plugin_dir() / "2.0.0", "a file, not a folder"));
  env_for("1.2.3");

  const auto lines = switch_version(exe_text("1.2.3"), env_file());
  EXPECT_EQ(lines,
            std::vector<std::string>{"[vurn] version trampoline: upgrading from 1.2.3 to 1.2.4"});
  EXPECT_EQ(env_text(), env_vurn_line(exe_text("1.2.4")) + env_live_line(exe_text("1.2.4")) +
                            "export VURN_SESSION_ID=\"sid\"\n");
  // The running folder now holds the newer executable and hook registration.
  EXPECT_EQ(util::read_file(exe_in("1.2.3")), "program 1.2.4");
  // The backfill copies the newer executable and hooks/hooks.json over the running folder's,
  // creating its missing hooks folder, and leaves the source as it was.
  EXPECT_EQ(util::read_file(plugin_dir() / "1.2.3" / "hooks" / "hooks.json"),
            "{\"hooks\": \"1.2.4\"}");
  EXPECT_EQ(util::read_file(exe_in("1.2.4")), "program 1.2.4");

  // A later session start of the same folder finds the same version and has
  // nothing left to copy.
  env_for("1.2.3");
  // After the backfill 1.2.3 holds 1.2.4's program, but its folder name still parses as 1.2.3, so
  // the same upgrade is reported and the environment file is pointed at 1.2.4 again.
  EXPECT_EQ(switch_version(exe_text("1.2.3"), env_file()), lines);
  EXPECT_EQ(env_text(), env_vurn_line(exe_text("1.2.4")) + env_live_line(exe_text("1.2.4")) +
                            "export VURN_SESSION_ID=\"sid\"\n");
}

TEST_F(VersionSwitch, VersionsCompareAsNumbersAndEqualOnesNeverReplace) {
  version("1.9.9");
  version("1.10.0");
  version("01.10.00");
  // Of two equal versions the one listed first is kept.
  std::string first;
  // 01.10.00 parses equal to 1.10.0, so which one is picked from 1.9.9 follows directory listing
  // order, which the test reads for itself.
  for (const auto& e : fs::directory_iterator(plugin_dir())) {
    const std::string name = util::to_utf8(e.path().filename());
    if (name != "1.9.9") {
      first = name;
      break;
    }
  }
  EXPECT_EQ(
      switch_version(exe_text("1.9.9"), std::nullopt),
      std::vector<std::string>{"[vurn] version trampoline: upgrading from 1.9.9 to " + first});

  // From 1.10.0 nothing is newer: "01.10.00" is the same version.
  env_for("1.10.0");
  const std::string before = env_text();
  // An empty line list means no switch, and the environment file keeps its bytes.
  EXPECT_TRUE(switch_version(exe_text("1.10.0"), env_file()).empty());
  EXPECT_EQ(env_text(), before);
}

TEST_F(VersionSwitch, OutsideAVersionFolderNothingHappens) {
  version("9.9.9");
  const fs::path build = dir_.path() / "cache" / "dornik" / "vorq" / "build-dev";
  fs::create_directories(build);
  env_for("1.0.0");
  const std::string before = env_text();
  // None of these has a version-named folder inside an existing plugin folder: a non-version
  // folder, a bare name, a file at the root, a relative path, and a version folder under a missing
  // parent. Each returns nothing although a newer 9.9.9 exists, and 9.9.9 is not touched.
  for (const std::string& exe :
       {util::to_forward_slashes(build / "vurn"), std::string("vurn"), std::string("/vurn"),
        std::string("1.0.0/vurn"),
        util::to_forward_slashes(dir_.path() / "missing" / "1.0.0" / "vurn")}) {
    EXPECT_TRUE(switch_version(exe, env_file()).empty()) << exe;
  }
  EXPECT_EQ(env_text(), before);
  EXPECT_EQ(util::read_file(exe_in("9.9.9")), "program 9.9.9");
}

TEST_F(VersionSwitch, WithoutAnEnvironmentFileTheSwitchStillReportsAndBackfills) {
  version("1.0.0");
  version("1.0.1", true, true);
  // Whether no environment file is given or the given one does not exist, the upgrade is still
  // reported and the binary backfilled.
  for (const std::optional<fs::path>& env :
       {std::optional<fs::path>{}, std::optional(env_file())}) {
    EXPECT_EQ(switch_version(exe_text("1.0.0"), env),
              std::vector<std::string>{"[vurn] version trampoline: upgrading from 1.0.0 to 1.0.1"});
  }
  EXPECT_FALSE(util::exists(env_file())) << "a missing environment file is not created";
  EXPECT_EQ(util::read_file(exe_in("1.0.0")), "program 1.0.1");

  // An environment file that is not text is left as it is.
  ASSERT_TRUE(util::write_file(env_file(), "export VURN=\"\xff\"\n"));
  switch_version(exe_text("1.0.0"), env_file());
  EXPECT_EQ(env_text(), "export VURN=\"\xff\"\n");
}

TEST_F(VersionSwitch, AFailedBinaryBackfillIsReportedAndTheHooksAreStillCopied) {
  version("1.0.0", /*exe=*/false);
  version("1.0.1", true, true);
  // The old executable's place is taken by a folder that holds a file.
  fs::create_directories(exe_in("1.0.0"));
  ASSERT_TRUE(util::write_file(exe_in("1.0.0") / "x", "x"));

  // The binary backfill fails on the non-empty directory in the executable's place; its line
  // follows the upgrade line, carries a non-empty one-line reason, and does not stop the hooks
  // copy.
  const auto lines = switch_version(exe_text("1.0.0"), std::nullopt);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[vurn] version trampoline: upgrading from 1.0.0 to 1.0.1");
  EXPECT_TRUE(lines[1].starts_with("[vurn] version trampoline: backfill binary failed: "))
      << lines[1];
  EXPECT_GT(lines[1].size(),
            std::string("[vurn] version trampoline: backfill binary failed: ").size());
  EXPECT_EQ(lines[1].find('\n'), std::string::npos);
  EXPECT_EQ(util::read_file(plugin_dir() / "1.0.0" / "hooks" / "hooks.json"),
            "{\"hooks\": \"1.0.1\"}");
  EXPECT_TRUE(util::exists(exe_in("1.0.0") / "x"));
  // Nothing half-copied is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(plugin_dir() / "1.0.0")) {
    (void)e;
    ++entries;
  }
  // Just the executable-named directory and the hooks folder.
  EXPECT_EQ(entries, 2u);

  // Its hooks folder taken by a file: the hooks backfill fails in turn.
  fs::remove_all(exe_in("1.0.0"));
  fs::remove_all(plugin_dir() / "1.0.0" / "hooks");
  ASSERT_TRUE(util::write_file(plugin_dir() / "1.0.0" / "hooks", "x"));
  // With the executable's place cleared the binary copy now succeeds, while the hooks copy fails
  // on the file named hooks.
  const auto again = switch_version(exe_text("1.0.0"), std::nullopt);
  ASSERT_EQ(again.size(), 2u) << testing::PrintToString(again);
  EXPECT_TRUE(again[1].starts_with("[vurn] version trampoline: backfill hooks.json failed: "))
      << again[1];
  EXPECT_EQ(util::read_file(exe_in("1.0.0")), "program 1.0.1");
}

TEST_F(VersionSwitch, TheRunningExecutableIsReplacedWhileItRuns) {
  // The old version's executable is running (as the session's hooks run it),
  // which a plain copy over it cannot replace.
  fs::create_directories(plugin_dir() / "1.0.0");
  fs::copy_file(test::bin_path("chain_helper"), exe_in("1.0.0"));
  // A helper sleeping for 120 seconds keeps the old executable busy through the switch.
  auto running = test::TestChild::start(exe_in("1.0.0"), {"--sleep", "120"});
  ASSERT_TRUE(running);
  version("1.0.1");
  fs::remove(exe_in("1.0.1"));
  fs::copy_file(test::bin_path("chain_helper"), exe_in("1.0.1"));
  {
    // Another program than the running one: the same one with bytes added.
    std::FILE* f = util::fopen_path(exe_in("1.0.1"), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("newer build", f);
    std::fclose(f);
  }

  const auto lines = switch_version(exe_text("1.0.0"), std::nullopt);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[vurn] version trampoline: upgrading from 1.0.0 to 1.0.1"});
  // The running folder's executable now has the newer bytes while the old process is still alive,
  // so the file was replaced without stopping it.
  EXPECT_EQ(util::read_file(exe_in("1.0.0")), util::read_file(exe_in("1.0.1")));
  EXPECT_TRUE(util::is_process_alive(running->pid()));
  // The copy runs.
  auto copy = test::TestChild::start(exe_in("1.0.0"), {"--sleep", "0"});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->wait(), 0);
}

}  // namespace
}  // namespace vurn::hooks
