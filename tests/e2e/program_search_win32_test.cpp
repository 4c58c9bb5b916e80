// A program the Windows build starts by name ("git", "claude", "tazu") is run
// from PATH alone: a program of that name in the current directory, as a
// cloned repository may hold one at its root, is never run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/perch_home.h"
#include "live/context_versioning.h"
#include "msg/spool.h"
#include "support/test_env.h"
#include "support/working_dir.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/subprocess.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

class ProgramInTheCurrentDirectory : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    fs::create_directories(repo());
    fs::create_directories(tools());
    // A program that says it ran: it prints the arguments it was given.
    for (const char* name : {"git.exe", "claude.exe", "tazu.exe"}) {
      fs::copy_file(test::bin_path("argv_echo_win32"), repo() / name);
    }
    // PATH names only folders that hold none of them.
    env.set("PATH", util::to_utf8(tools()) + ";C:\\windows\\system32;C:\\windows");
  }
  fs::path repo() const { return home() / "cloned-repo"; }
  fs::path tools() const { return home() / "tools"; }
};

TEST_F(ProgramInTheCurrentDirectory, IsNeverStartedByName) {
  const test::WorkingDir in_repo(repo());
  for (const char* name : {"git", "claude", "tazu"}) {
    const auto captured = util::spawn_capture_no_inherit(name, {"--version"}, {});
    ASSERT_FALSE(captured) << name << " ran: " << captured->stdout_bytes;
    EXPECT_EQ(captured.error(), "CreateProcessW failed") << name;

    util::SubprocessOptions options;
    options.program = name;
    options.args = {"--version"};
    EXPECT_FALSE(util::Subprocess::start(options)) << name;
  }
  // Once PATH names the folder, the program found there runs, by its full path.
  fs::copy_file(test::bin_path("argv_echo_win32"), tools() / "git.exe");
  const auto found = util::spawn_capture_no_inherit("git", {"--version"}, {});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->exit_code, 0);
  EXPECT_NE(found->stdout_bytes.find("9:--version"), std::string::npos) << found->stdout_bytes;
}

TEST_F(ProgramInTheCurrentDirectory, AContextSaveThereSeesNoGit) {
  add({.id = "self", .state = common::PerchState::Live});
  const test::WorkingDir in_repo(repo());
  const auto r = vurn({"live", "context-save", "self", "worked", "on", "it"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The git of the repository did not answer the probe: the Self is told
  // that its context has no history.
  const auto rows = common::peek_all("self", common::vurnery_dir().value());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, live::GIT_MISSING_WARNING);
  EXPECT_FALSE(fs::exists(common::psyche_dir().value() / ".git"));
}

}  // namespace
}  // namespace vurn
