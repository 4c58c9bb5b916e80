/*
 * Tests the on-disk layout under the home directory. vorq_home comes from VORQ_HOME or a platform
 * default, and the directory getters create what they return. The per-perch path builders only
 * compute paths. Also covered are project path encoding, atomic writes, the commune cursor, unique
 * suffixes and perch id checks. TempHomeTest supplies home() and env, and the getters in these
 * tests resolve under home().
 */
#include "common/vurnery.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

// VORQ_HOME is used as given even when it does not exist, and vorq_home creates the whole chain.
TEST_F(TempHomeTest, VorqHomeIsTakenVerbatimAndCreated) {
  const fs::path x = home() / "not" / "there";
  env.set("VORQ_HOME", util::to_utf8(x));
  EXPECT_EQ(vorq_home(), x);
  EXPECT_TRUE(fs::is_directory(x));
}

// psyche_dir is two levels deep, so its parents must be created with it.
TEST_F(TempHomeTest, DirectoryGettersCreateTheirDirectories) {
  EXPECT_EQ(vurnery_dir(), home() / "vurnery");
  EXPECT_EQ(bin_dir(), home() / "bin");
  EXPECT_EQ(status_dir(), home() / "status");
  EXPECT_EQ(pulse_dir(), home() / "pulses");
  EXPECT_EQ(psyche_dir(), home() / "psyches" / "tracked");
  for (const char* d : {"vurnery", "bin", "status", "pulses", "psyches/tracked"}) {
    EXPECT_TRUE(fs::is_directory(home() / util::u8path(d))) << d;
  }
}

// Building paths under perch_dir must not create the perch. echo_input_path builds on psyche_dir,
// which is a creating getter.
TEST_F(TempHomeTest, PerchPathsCreateNothingBelowVurnery) {
  EXPECT_EQ(info_file("alpha"), home() / "vurnery" / "alpha" / "info.json");
  EXPECT_EQ(ready_file("alpha"), home() / "vurnery" / "alpha" / "ready");
  const fs::path cursor = last_commune_epoch_path("alpha");
  EXPECT_EQ(cursor.filename(), ".last-commune-epoch");
  EXPECT_EQ(cursor.parent_path(), perch_dir("alpha"));
  EXPECT_FALSE(fs::exists(perch_dir("alpha")));
  EXPECT_EQ(echo_input_path(1713600000), psyche_dir() / "echo-input-1713600000.jsonl");
  EXPECT_EQ(more_done_file("alpha-psyche"), home() / "vurnery" / "alpha-psyche" / ".more-done");
  EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
}

// pulse_file creates the pulses directory but not the file itself.
TEST_F(TempHomeTest, PulseFileIsNamedAfterTheSelfAndOnlyItsDirectoryIsCreated) {
  EXPECT_EQ(pulse_file("alpha"), home() / "pulses" / "alpha.json");
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  EXPECT_FALSE(fs::exists(pulse_file("alpha")));
}

// An empty VORQ_HOME is treated like an unset one. Both LOCALAPPDATA and XDG_DATA_HOME point at
// home, so the expected home()/vorq holds on either platform.
TEST_F(TempHomeTest, EmptyVorqHomeFallsBackToThePlatformDefault) {
  env.set("VORQ_HOME", "");
  env.set("LOCALAPPDATA", util::to_utf8(home()));
  env.set("XDG_DATA_HOME", util::to_utf8(home()));
  EXPECT_EQ(vorq_home(), home() / "vorq");
  EXPECT_TRUE(fs::is_directory(home() / "vorq"));
}

// "projects" is appended to CLAUDE_CONFIG_DIR. When that is empty, the fallback is
// .claude/projects under the user's home, with USERPROFILE and HOME both set for either platform,
// and nothing is created.
TEST_F(TempHomeTest, ProjectsRootHonoursClaudeConfigDir) {
  env.set("CLAUDE_CONFIG_DIR", "D:/conf/claude");
  EXPECT_EQ(claude_projects_root(), util::u8path("D:/conf/claude") / "projects");
  env.set("CLAUDE_CONFIG_DIR", "");
  env.set("USERPROFILE", util::to_utf8(home()));
  env.set("HOME", util::to_utf8(home()));
  EXPECT_EQ(claude_projects_root(), home() / ".claude" / "projects");
  EXPECT_FALSE(fs::exists(home() / ".claude"));
}

// Every character other than an ASCII letter, digit or dash becomes one dash, so ":\\" gives "--"
// and "_" gives "-". The two-byte non-ASCII sequence yields a single dash, and existing dashes are
// kept.
TEST(EncodeProjectPath, TurnsEveryOtherCharacterIntoOneDash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\u\\Documents\\projects\\my_repo", "C--Users-u-Documents-projects-my-repo"},
      {"C:\\Users\\u\\.claude\\x\\y", "C--Users-u--claude-x-y"},
      {"/home/u/my repo", "-home-u-my-repo"},
      {"/tmp/caf\xC3\xA9-1", "-tmp-caf--1"},
      {"--a--", "--a--"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_project_path(util::u8path(c.in)), c.out) << c.in;
}

// The second write fully replaces the first. No "cursor.tmp" is left behind, and a missing parent
// directory makes the write return false.
TEST_F(TempHomeTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const fs::path cursor = home() / "cursor";
  ASSERT_TRUE(atomic_write_string(cursor, "123"));
  ASSERT_TRUE(atomic_write_string(cursor, "456"));
  EXPECT_EQ(util::read_file(cursor).value(), "456");
  EXPECT_FALSE(fs::exists(home() / "cursor.tmp"));
  EXPECT_FALSE(atomic_write_string(home() / "missing-dir" / "cursor", "1"));
}

// Writing a cursor for a perch whose directory does not exist is silently skipped and creates
// nothing. Values are stored as bare decimal text, and a negative value keeps its sign.
TEST_F(TempHomeTest, CommuneCursorIsBareDigitsAndSilentWithoutPerch) {
  write_last_commune_epoch("ghost", 1713600000);
  EXPECT_FALSE(fs::exists(perch_dir("ghost")));
  fs::create_directories(perch_dir("alpha"));
  write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(util::read_file(last_commune_epoch_path("alpha")).value(), "1713600000");
  write_last_commune_epoch("alpha", -5);
  EXPECT_EQ(util::read_file(last_commune_epoch_path("alpha")).value(), "-5");
}

// The first non-digit must be the dash, so everything before it is digits and the process id
// follows it.
TEST(UniqueSuffix, IsNanosecondsDashPid) {
  const std::string s = unique_suffix();
  const auto dash = s.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(s.find_first_not_of("0123456789"), dash);
  EXPECT_EQ(s.substr(dash + 1), std::to_string(util::current_pid()));
}

// Paths that already use forward slashes come back unchanged.
TEST(ToForwardSlashes, ReplacesBackslashes) {
  EXPECT_EQ(to_forward_slashes(util::u8path("C:\\repo\\foo")), "C:/repo/foo");
  EXPECT_EQ(to_forward_slashes(util::u8path("/repo/foo")), "/repo/foo");
}

// Rejects the empty string, "." and "..", either separator and a drive prefix. Interior dots such
// as "a.b" are allowed.
TEST(PerchIdComponent, RefusesWhatIsNotOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "../x"}) {
    EXPECT_FALSE(is_perch_id_component(bad)) << bad;
  }
  for (const char* good : {"alpha", "alpha-psyche", "a.b", "x_1"}) {
    EXPECT_TRUE(is_perch_id_component(good)) << good;
  }
}

}  // namespace
}  // namespace vurn::common
