/*
 * Tests how Claude Code's folders are found and named: the configuration folder comes from
 * CLAUDE_CONFIG_DIR when it is set and otherwise from the home folder, with projects beneath it; a
 * project path is flattened into one folder name; and a transcript is named by its session id.
 */
#include "store/claude_folders.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/path.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::TempHomeTest;

// The configuration folder is resolved once; the transcripts and the
// hand-off's plugin manifest both sit in it.
TEST_F(TempHomeTest, ConfigDirAndProjectsRootHonourClaudeConfigDir) {
  env.set("CLAUDE_CONFIG_DIR", "D:/conf/claude");
  EXPECT_EQ(claude_config_dir().value(), util::u8path("D:/conf/claude"));
  EXPECT_EQ(claude_projects_root().value(), util::u8path("D:/conf/claude") / "projects");
  // An empty CLAUDE_CONFIG_DIR counts as unset, so the home folder is used instead.
  env.set("CLAUDE_CONFIG_DIR", "");
  env.set("USERPROFILE", util::to_utf8(home()));
  env.set("HOME", util::to_utf8(home()));
  EXPECT_EQ(claude_config_dir().value(), home() / ".claude");
  EXPECT_EQ(claude_projects_root().value(), home() / ".claude" / "projects");
  // Resolving the folder does not create it.
  EXPECT_FALSE(fs::exists(home() / ".claude"));
}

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
  // Every character that is not an ASCII letter or digit becomes one dash, separators, colons,
  // spaces and underscores included; the two-byte character also gives a single dash, so the rule
  // counts characters, not bytes.
  for (const auto& c : cases) EXPECT_EQ(encode_project_path(util::u8path(c.in)), c.out) << c.in;
}

TEST(ClaudeFolders, ATranscriptIsTheSessionIdWithTheJsonlExtension) {
  const std::filesystem::path dir = util::u8path("projects/-home-u-repo");
  EXPECT_EQ(transcript_path(dir, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
            dir / "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.jsonl");
}

}  // namespace
}  // namespace vurn::common
