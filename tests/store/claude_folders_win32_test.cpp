// Claude Code's folders as Windows names them: USERPROFILE and drive paths.
#include "store/claude_folders.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/path.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;

TEST(ProjectsRootWin32, ComesFromUserProfileWhenClaudeConfigDirIsUnset) {
  EnvGuard env;
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  env.set("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(util::to_utf8(claude_projects_root().value()), "C:\\Users\\u\\.claude\\projects");
  EXPECT_EQ(util::to_utf8(user_profile_dir().value()), "C:\\Users\\u");
  env.set("CLAUDE_CONFIG_DIR", "D:/conf/claude");
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(util::to_utf8(claude_projects_root().value()), "D:/conf/claude\\projects");
}

TEST(EncodeProjectPathWin32, DrivePathsGiveOneDashPerCharacter) {
  struct Case {
    const wchar_t* in;
    const char* out;
  } cases[] = {
      {L"C:\\Users\\u\\Documents\\projects\\my_repo", "C--Users-u-Documents-projects-my-repo"},
      {L"C:\\Users\\u\\.claude\\x\\y", "C--Users-u--claude-x-y"},
      {L"D:\\", "D--"},
      {L"C:/mixed\\seps", "C--mixed-seps"},
      {L"\\\\server\\share\\repo", "--server-share-repo"},
      {L"C:\\Users\\J\u00FCrgen", "C--Users-J-rgen"},
      // A character outside the BMP is two UTF-16 units but one dash.
      {L"C:\\x\U0001F600y", "C--x-y"},
      // An unpaired surrogate is one replacement character, so one dash.
      {L"C:\\a\xD800"
       L"b",
       "C--a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_project_path(fs::path(c.in)), c.out) << util::to_utf8(fs::path(c.in));
  }
}

}  // namespace
}  // namespace vurn::common
