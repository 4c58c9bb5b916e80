// Data home and path rules as they behave on Windows: the LOCALAPPDATA /
// USERPROFILE fallbacks, their error messages (the profile folder's too), and
// backslash-joined paths.
#include <windows.h>

#include <gtest/gtest.h>

#include "store/claude_folders.h"
#include "store/context_paths.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/path.h"
#include "util/slashes.h"

namespace vurn::common {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::TempHomeTest;

// A value with an unpaired surrogate: set, but not valid Unicode.
void set_ill_formed(EnvGuard& env, const char* name) {
  env.set(name, std::nullopt);  // remembers the value to restore
  // The name is widened one byte per character, which holds for the ASCII names passed here.
  const std::wstring wname(name, name + std::char_traits<char>::length(name));
  // Set through the wide API directly, since a lone surrogate cannot be carried in the UTF-8 text
  // env.set takes; an ASSERT here returns only from this helper, not from the calling test.
  ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), L"C:\\bad\xD800name"));
}

// An empty VORQ_HOME counts as unset, and so does an empty LOCALAPPDATA, which moves the default
// to USERPROFILE\AppData\Local\vorq.
TEST(DataHomeWin32, FallsBackFromVorqHomeToLocalAppDataToUserProfile) {
  TempDir local, profile;
  const std::string L = util::to_utf8(local.path());
  const std::string U = util::to_utf8(profile.path());
  const fs::path from_local = local.path() / "vorq";
  const fs::path from_profile = profile.path() / "AppData" / "Local" / "vorq";
  struct Case {
    const char* what;
    std::optional<std::string> vorq_home, local_app_data, user_profile;
    fs::path expected;
  } cases[] = {
      {"VORQ_HOME unset", std::nullopt, L, U, from_local},
      {"VORQ_HOME empty", "", L, U, from_local},
      {"LOCALAPPDATA empty", std::nullopt, "", U, from_profile},
      {"LOCALAPPDATA unset", "", std::nullopt, U, from_profile},
  };
  for (const auto& c : cases) {
    // A fresh EnvGuard per case puts the three variables back at the end of each iteration.
    EnvGuard env;
    env.set("VORQ_HOME", c.vorq_home);
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("USERPROFILE", c.user_profile);
    EXPECT_EQ(platform_default().value(), c.expected) << c.what;
    // platform_default only computes the path; vorq_home on the next line is what creates it.
    EXPECT_FALSE(fs::exists(c.expected)) << c.what << ": platform_default creates nothing";
    EXPECT_EQ(vorq_home().value(), c.expected) << c.what;
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.what;
    // Removed because the next case can expect the same folder (the first two both give
    // from_local) and checks that it is absent first.
    fs::remove_all(c.expected);
  }
}

// A variable holding ill-formed UTF-16 is treated as unset: VORQ_HOME then gives
// LOCALAPPDATA\vorq, and an ill-formed LOCALAPPDATA gives the USERPROFILE path.
TEST(DataHomeWin32, IllFormedVariablesCountAsUnset) {
  TempDir local, profile;
  EnvGuard env;
  set_ill_formed(env, "VORQ_HOME");
  env.set("LOCALAPPDATA", util::to_utf8(local.path()));
  EXPECT_EQ(vorq_home().value(), local.path() / "vorq");
  set_ill_formed(env, "LOCALAPPDATA");
  env.set("USERPROFILE", util::to_utf8(profile.path()));
  EXPECT_EQ(platform_default().value(), profile.path() / "AppData" / "Local" / "vorq");
}

// An empty USERPROFILE is not skipped, so the result is the relative path AppData\Local\vorq, as
// an empty HOME gives a relative path on POSIX.
TEST(DataHomeWin32, EmptyUserProfileIsUsedAsItIs) {
  EnvGuard env;
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", "");
  EXPECT_EQ(util::to_utf8(platform_default().value()), "AppData\\Local\\vorq");
}

TEST(DataHomeWin32, WithoutLocalAppDataAndUserProfileThereIsNone) {
  EnvGuard env;
  env.set("VORQ_HOME", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  const std::string message = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  EXPECT_EQ(platform_default().error().message, message);
  EXPECT_EQ(vorq_home().error().message, message);
  EXPECT_EQ(perch_dir("alpha").error().message, message);
  EXPECT_FALSE(existing_vurnery_dir());
  // An ill-formed USERPROFILE gives the same message as an unset one.
  set_ill_formed(env, "USERPROFILE");
  EXPECT_EQ(platform_default().error().message, message);
}

TEST(ProjectsRootWin32, WithoutUserProfileThereIsNone) {
  EnvGuard env;
  // An empty CLAUDE_CONFIG_DIR counts as unset here, so the projects root needs USERPROFILE.
  env.set("CLAUDE_CONFIG_DIR", "");
  env.set("USERPROFILE", std::nullopt);
  const std::string message = "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset";
  EXPECT_EQ(claude_projects_root().error().message, message);
  EXPECT_EQ(user_profile_dir().error().message, message);
  // Ill-formed counts as unset for the profile folder as well.
  set_ill_formed(env, "USERPROFILE");
  EXPECT_EQ(user_profile_dir().error().message, message);
}

TEST_F(TempHomeTest, PathsBelowTheHomeAreJoinedWithBackslashes) {
  const std::string h = util::to_utf8(home());
  EXPECT_EQ(util::to_utf8(info_file("alpha").value()), h + "\\vurnery\\alpha\\info.json");
  EXPECT_EQ(util::to_utf8(psyche_dir().value()), h + "\\psyches\\tracked");
  // The epoch number goes into the file name digit for digit.
  EXPECT_EQ(util::to_utf8(echo_input_path(1713600000).value()),
            h + "\\psyches\\tracked\\echo-input-1713600000.jsonl");
}

// The home keeps its forward slashes as given, while parts appended below it are joined with a
// backslash, giving a mixed path that still names the right folder on disk.
TEST(DataHomeWin32, VorqHomeWithForwardSlashesIsKeptVerbatim) {
  TempDir dir;
  EnvGuard env;
  const std::string forward = util::to_forward_slashes(dir.path()) + "/home";
  env.set("VORQ_HOME", forward);
  EXPECT_EQ(util::to_utf8(vorq_home().value()), forward);
  EXPECT_EQ(util::to_utf8(vurnery_dir().value()), forward + "\\vurnery");
  EXPECT_TRUE(fs::is_directory(dir.path() / "home" / "vurnery"));
}

}  // namespace
}  // namespace vurn::common
