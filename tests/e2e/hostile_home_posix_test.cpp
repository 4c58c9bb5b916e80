// The built vurn against what only a POSIX machine puts in its way: a data
// home behind a symbolic link loop or a directory it may not search, a data
// home it may not write, and a hook whose reader has gone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/hostile_inputs.h"
#include "e2e/perch_home.h"
#include "msg/spool.h"
#include "support/reach_posix.h"
#include "support/run_process.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using test::expect_one_line_error;
using test::expect_quiet_hook;
using test::joined;

constexpr const char* kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class HostileHomePosix : public test::PerchHome {
 protected:
  // vurn run through the helper that drops root, so that file modes bind it.
  test::ProcessResult unprivileged(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), util::to_utf8(test::bin_path("vurn")));
    return test::run_process(test::bin_path("unprivileged_posix"), args, input);
  }
  // Why the helper cannot run vurn on the test's data home, when it cannot:
  // run as root it becomes "nobody", who reaches the home and the built
  // programs only through folders that everyone may search (a TMPDIR or a
  // checkout below a 0700 folder is out of its reach).
  std::optional<std::string> unreachable_without_root() const {
    return test::unreachable_as_nobody({home(), test::bin_dir()});
  }
};

TEST_F(HostileHomePosix, AHomeBehindASymlinkLoopEndsEveryCommandWithOneLine) {
  fs::create_directory_symlink("loop", home() / "loop");
  for (const fs::path& vorq_home : {home() / "loop", home() / "loop" / "below"}) {
    env.set("VORQ_HOME", util::to_utf8(vorq_home));
    for (const auto& args : test::data_home_commands()) {
      expect_one_line_error(vurn(args, "body"), "Failed to create VORQ_HOME directory: ",
                            util::to_utf8(vorq_home) + ": " + joined(args));
    }
    for (const std::string& hook : test::hook_commands()) {
      expect_quiet_hook(vurn({hook}, test::hook_input(kSession)), hook, hook);
    }
  }
}

TEST_F(HostileHomePosix, AHomeInADirectoryThatMayNotBeSearchedEndsWithOneLine) {
  if (const auto why = unreachable_without_root()) GTEST_SKIP() << *why;
  const fs::path locked = home() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  env.set("VORQ_HOME", util::to_utf8(locked / "home"));
  for (const auto& args : test::data_home_commands()) {
    expect_one_line_error(unprivileged(args, "body"),
                          "Failed to create VORQ_HOME directory: ", joined(args));
  }
  for (const std::string& hook : test::hook_commands()) {
    expect_quiet_hook(unprivileged({hook}, test::hook_input(kSession)), hook, hook);
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(HostileHomePosix, DoctorReportsADataHomeThatTakesNoFile) {
  if (const auto why = unreachable_without_root()) GTEST_SKIP() << *why;
  fs::create_directories(home() / "vurnery");
  // Readable and searchable by everyone, writable by nobody who minds modes.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(home() / "vurnery", read_only);
  fs::permissions(home(), read_only);
  const auto r = unprivileged({"doctor"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("directory not writable: " + util::to_utf8(home()) + " ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("directory not writable: " + util::to_utf8(home() / "vurnery")),
            std::string::npos)
      << r.out;
  // No probe file is left behind where the home is writable.
  const auto own = vurn({"doctor"});
  EXPECT_EQ(own.exit_code, ::geteuid() == 0 ? 0 : 1) << own.out;
  for (const auto& entry : fs::directory_iterator(home())) {
    EXPECT_FALSE(util::to_utf8(entry.path().filename()).starts_with(".doctor-probe"));
  }
  fs::permissions(home(), fs::perms::owner_all);
  fs::permissions(home() / "vurnery", fs::perms::owner_all);
}

TEST_F(HostileHomePosix, AHookWhoseReaderHasGoneStillExitsZero) {
  const auto mine = add({.id = "mine", .parent_pid = own_session()});
  ASSERT_TRUE(common::spool_message("mine", "alpha", "waiting", common::vurnery_dir().value()));
  // Nobody reads what the hook prints. The hook starts with SIGPIPE at its
  // default, as Claude Code starts it (a child starts with every signal at
  // its default, whatever this process ignores): a death by SIGPIPE reads
  // as 141.
  const auto r =
      test::run_process_unread(test::bin_path("vurn"), {"hook-check"}, test::hook_input(kSession));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // It found the message but could not hand it over, so it still waits, flagged.
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()).value_or(-1), 1);
  EXPECT_TRUE(util::exists(mine / ".has-messages"));
}

}  // namespace
}  // namespace vurn
