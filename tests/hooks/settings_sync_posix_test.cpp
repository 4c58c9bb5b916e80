// The settings file as users keep it on Unix-like systems: behind a symbolic
// link (a dotfiles repository), with its own permission bits, in a folder
// that takes no new file, and a write that a full disk cuts short.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hooks/settings_sync.h"
#include "support/reach_posix.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".claude");
    ASSERT_TRUE(util::write_file(env_file(), "export VURN=\"/cache/1.10.1/vurn\"\n"));
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path env_file() const { return dir_.path() / "session.env"; }
  std::optional<std::string> sync() { return sync_settings(env_file(), home()); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  test::TempDir dir_;
};

TEST_F(SettingsFile, ALinkedFileIsWrittenThroughTheLinkAndKeepsItsMode) {
  // settings.json -> ../dotfiles/claude.json -> real/claude.json
  const fs::path dotfiles = dir_.path() / "dotfiles";
  fs::create_directories(dotfiles / "real");
  const fs::path target = dotfiles / "real" / "claude.json";
  ASSERT_TRUE(util::write_file(target, "{}"));
  fs::create_symlink("real/claude.json", dotfiles / "claude.json");
  fs::create_symlink("../../dotfiles/claude.json", home() / ".claude" / "settings.json");

  for (const mode_t mode : {0600, 0640, 0444}) {
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(util::write_file(target, R"({"theme": "dark"})"));
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    if (mode == 0444) {
      // Made read-only by its owner: left as it is, though a rename over it
      // (or root) could write it, and the refusal is said.
      EXPECT_EQ(sync(), "[vurn] settings.json sync: write failed: Permission denied");
      EXPECT_EQ(util::read_file(target), R"({"theme": "dark"})");
    } else {
      ASSERT_TRUE(sync().value_or("").starts_with("[vurn] synced settings.json env: ")) << mode;
      EXPECT_EQ(util::read_file(target),
                R"({"theme": "dark", "env": {"VURN": "/cache/1.10.1/vurn", )"
                R"("LIVE": "/cache/1.10.1/vurn live"}})")
          << mode;
    }
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_TRUE(fs::is_symlink(home() / ".claude" / "settings.json"));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "claude.json"));
    EXPECT_EQ(entries_in(dotfiles / "real"), 1u);
    EXPECT_EQ(entries_in(home() / ".claude"), 1u);
  }
}

TEST_F(SettingsFile, AFolderThatTakesNoNewFileGetsTheFileWrittenInPlace) {
  // The user may write settings.json but not add a file beside it; the hook
  // runs as that user (as "nobody" when the tests run as root).
  const fs::path settings = settings_file(home());
  ASSERT_TRUE(util::write_file(settings, "{\n  \"theme\": \"dark\"\n}\n"));
  if (const auto why = test::unreachable_as_nobody({home(), test::bin_dir()})) GTEST_SKIP() << *why;
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const fs::path& p : {home(), home() / ".claude", settings, env_file()})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }
  ASSERT_EQ(::chmod((home() / ".claude").c_str(), 0555), 0);
  struct stat before{};
  ASSERT_EQ(::stat(settings.c_str(), &before), 0);

  test::EnvGuard env;
  env.set("CLAUDE_ENV_FILE", util::to_utf8(env_file()));
  env.set("HOME", util::to_utf8(home()));
  env.set("USERPROFILE", std::nullopt);
  env.set("VORQ_HOME", util::to_utf8(home() / "data"));
  const std::string vurn = util::to_utf8(test::bin_path("vurn"));
  const auto r =
      root ? test::run_process(test::bin_path("unprivileged_posix"), {vurn, "plugin-session-start"})
           : test::run_process(test::bin_path("vurn"), {"plugin-session-start"});
  ::chmod((home() / ".claude").c_str(), 0755);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[vurn] synced settings.json env: VURN=" + vurn + " LIVE=" + vurn + " live"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(util::read_file(settings), "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"VURN\": \"" +
                                           vurn + "\",\n    \"LIVE\": \"" + vurn +
                                           " live\"\n  }\n}\n");
  struct stat after{};
  ASSERT_EQ(::stat(settings.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_EQ(entries_in(home() / ".claude"), 1u);
}

TEST_F(SettingsFile, AWriteTheDiskCutsShortLeavesTheOldText) {
  std::string before = "{\n  \"permissions\": {\"allow\": [\"Bash\"]},\n  \"padding\": \"";
  before += std::string(200, 'p') + "\"\n}";
  const fs::path settings = settings_file(home());
  ASSERT_TRUE(util::write_file(settings, before));

  // Files may grow to 64 bytes only, as on a disk that fills up half-way
  // through the write; the signal such a write raises is ignored.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto line = sync();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("[vurn] settings.json sync: write failed: ")) << *line;
  EXPECT_EQ(util::read_file(settings), before);
  EXPECT_EQ(entries_in(home() / ".claude"), 1u) << "the cut-short copy is removed";

  // With room again the same sync goes through.
  EXPECT_TRUE(sync().value_or("").starts_with("[vurn] synced settings.json env: "));
  EXPECT_NE(util::read_file(settings)->find("\"VURN\": \"/cache/1.10.1/vurn\""), std::string::npos);
}

}  // namespace
}  // namespace vurn::hooks
