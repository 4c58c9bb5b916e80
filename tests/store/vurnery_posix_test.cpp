// Data home rules that only POSIX systems have: the XDG_DATA_HOME / HOME
// fallback with its error, and a data home behind a symbolic link loop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/claude_folders.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/path.h"

namespace vurn::common {
namespace {

using test::EnvGuard;
using test::TempHomeTest;

// With VORQ_HOME, XDG_DATA_HOME and HOME all unset, each data-home getter returns the same error
// value instead of a path, and existing_vurnery_dir finds nothing.
TEST(DataHomePosix, WithoutXdgDataHomeAndHomeThereIsNone) {
  EnvGuard env;
  // VORQ_HOME is cleared as well, because a set VORQ_HOME would be used before XDG_DATA_HOME and
  // HOME are looked at.
  env.set("VORQ_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  const std::string message = "XDG_DATA_HOME or HOME must be set";
  EXPECT_EQ(platform_default().error().message, message);
  EXPECT_EQ(vorq_home().error().message, message);
  EXPECT_EQ(vurnery_dir().error().message, message);
  EXPECT_EQ(perch_dir("alpha").error().message, message);
  EXPECT_FALSE(existing_vurnery_dir());
  // The Claude folder getters fall back to HOME only when CLAUDE_CONFIG_DIR is unset, so it is
  // cleared too; their message differs from the data-home one.
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(claude_projects_root().error().message,
            "HOME must be set when CLAUDE_CONFIG_DIR unset");
  EXPECT_EQ(claude_config_dir().error().message, "HOME must be set when CLAUDE_CONFIG_DIR unset");
  EXPECT_EQ(user_profile_dir().error().message, "HOME must be set when CLAUDE_CONFIG_DIR unset");
}

// data_home_of resolves a list of "NAME=value" entries in order of precedence: a non-empty
// VORQ_HOME as it is, then a non-empty XDG_DATA_HOME plus "vorq", then HOME plus
// ".local/share/vorq". With no HOME there is no home. An empty VORQ_HOME or XDG_DATA_HOME is
// skipped, but an empty HOME yields a relative path. A VORQ_HOME that is not UTF-8 is passed over.
TEST(DataHomeOf, AnotherProcessesEnvironmentGivesItsDataHome) {
  using V = std::vector<std::string>;
  struct Case {
    V environment;
    std::optional<std::string> home;
  };
  const std::vector<Case> cases = {
      {{"HOME=/h", "VORQ_HOME=/v"}, "/v"},
      {{"VORQ_HOME=", "XDG_DATA_HOME=/x", "HOME=/h"}, "/x/vorq"},
      {{"XDG_DATA_HOME=", "HOME=/h"}, "/h/.local/share/vorq"},
      {{"HOME="}, ".local/share/vorq"},                       // used as it is, as for this process
      {{"vorq_home=/v", "HOME=/h"}, "/h/.local/share/vorq"},  // names are exact here
      {{"PATH=/bin"}, std::nullopt},
      {{}, std::nullopt},
      {{"VORQ_HOME=/not\xFFutf8", "HOME=/h"}, "/h/.local/share/vorq"},
  };
  for (const Case& c : cases) {
    const auto home = data_home_of(c.environment);
    if (c.home) {
      // The first entry labels a failing case; an empty list has no label.
      EXPECT_EQ(home, fs::path(*c.home)) << (c.environment.empty() ? "" : c.environment[0]);
    } else {
      EXPECT_EQ(home, std::nullopt);
    }
  }
}

// "loop" is a link to itself, so creating VORQ_HOME through it fails with the system's reason
// instead of looping.
TEST_F(TempHomeTest, AHomeBehindASymlinkLoopIsAnErrorValue) {
  fs::create_directory_symlink("loop", home() / "loop");
  env.set("VORQ_HOME", util::to_utf8(home() / "loop"));
  const auto dir = vurnery_dir();
  // An ASSERT here, because dir.error() below may only be read on a failed result.
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("Failed to create VORQ_HOME directory: "))
      << dir.error().message;
  // A path below the loop fails the same way, both for vorq_home and for the lookup that creates
  // nothing.
  env.set("VORQ_HOME", util::to_utf8(home() / "loop" / "below"));
  EXPECT_FALSE(vorq_home());
  EXPECT_FALSE(existing_vurnery_dir());
}

}  // namespace
}  // namespace vurn::common
