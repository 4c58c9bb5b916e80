// Data home rules that only POSIX systems have: the XDG_DATA_HOME / HOME
// fallback with its error, and a data home behind a symbolic link loop.
#include <gtest/gtest.h>

#include "store/claude_folders.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/path.h"

namespace vurn::common {
namespace {

using test::EnvGuard;
using test::TempHomeTest;

TEST(DataHomePosix, WithoutXdgDataHomeAndHomeThereIsNone) {
  EnvGuard env;
  env.set("VORQ_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  const std::string message = "XDG_DATA_HOME or HOME must be set";
  EXPECT_EQ(platform_default().error().message, message);
  EXPECT_EQ(vorq_home().error().message, message);
  EXPECT_EQ(vurnery_dir().error().message, message);
  EXPECT_EQ(perch_dir("alpha").error().message, message);
  EXPECT_FALSE(existing_vurnery_dir());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(claude_projects_root().error().message,
            "HOME must be set when CLAUDE_CONFIG_DIR unset");
  EXPECT_EQ(claude_config_dir().error().message, "HOME must be set when CLAUDE_CONFIG_DIR unset");
  EXPECT_EQ(user_profile_dir().error().message, "HOME must be set when CLAUDE_CONFIG_DIR unset");
}

TEST_F(TempHomeTest, AHomeBehindASymlinkLoopIsAnErrorValue) {
  fs::create_directory_symlink("loop", home() / "loop");
  env.set("VORQ_HOME", util::to_utf8(home() / "loop"));
  const auto dir = vurnery_dir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("Failed to create VORQ_HOME directory: "))
      << dir.error().message;
  env.set("VORQ_HOME", util::to_utf8(home() / "loop" / "below"));
  EXPECT_FALSE(vorq_home());
  EXPECT_FALSE(existing_vurnery_dir());
}

}  // namespace
}  // namespace vurn::common
