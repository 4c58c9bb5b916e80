// The names Linux gives processes: a program started through a link or as a
// script goes by the name it was started by, the way `claude` from the
// native installer is a link into a versions folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;
using test::bin_path;

// Runs `top` with the chain arguments so that `top` starts chain_helper,
// which starts chain_helper, whose answer is what get_parent_pid gave it.
// Returns the pid the top link wrote first and that answer.
std::pair<std::string, std::string> run_chain(const fs::path& dir, const fs::path& top) {
  const fs::path out = dir / "chain.out";
  std::error_code ec;
  fs::remove(out, ec);
  const std::string helper = util::to_utf8(bin_path("chain_helper"));
  EXPECT_EQ(test::run_child(top, {util::to_utf8(out), helper, helper}), 0);
  std::istringstream lines(util::read_file(out).value_or(""));
  std::string word, value, first, answer;
  while (lines >> word >> value) {
    if (word == "level" && first.empty()) first = value;
    if (word == "result") answer = value;
  }
  return {first, answer};
}

TEST(ClaudeProcessName, FoundThroughALinkOrAScript) {
  test::TempDir dir;
  // The link's target has a name of its own, as versions/<n> has.
  const fs::path versions = dir.path() / "versions";
  fs::create_directories(versions);
  fs::copy_file(bin_path("chain_helper"), versions / "2.0.1");
  fs::create_symlink(versions / "2.0.1", dir.path() / "claude");

  const fs::path script = dir.path() / "claude-wrapper";
  ASSERT_TRUE(
      util::write_file(script, "#!/bin/sh\necho \"level $$\" >> \"$1\"\n\"$2\" \"$1\" \"$3\"\n"));
  fs::permissions(script, fs::perms::owner_all);

  for (const fs::path& top : {dir.path() / "claude", script}) {
    const auto [top_pid, answer] = run_chain(dir.path(), top);
    ASSERT_FALSE(top_pid.empty()) << top;
    EXPECT_EQ(answer, top_pid) << top;
  }
}

TEST(ClaudeProcessName, LongNamesAreWhole) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "claude-code-nightly-build";
  fs::copy_file(bin_path("chain_helper"), exe);
  auto child = test::TestChild::start(exe, {"--sleep", "120"});
  ASSERT_TRUE(child);
  // Until its start is complete the child goes by the name of its parent.
  const auto name_now = [&]() -> std::string {
    const auto table = snapshot_processes();
    if (!table) return "<no process table>";
    const auto it = table->find(child->pid());
    return it == table->end() ? "<not in the process table>" : it->second.exe_name;
  };
  std::string name;
  EXPECT_TRUE(test::eventually(
      std::chrono::seconds(30), [&] { return (name = name_now()) == "claude-code-nightly-build"; },
      std::chrono::milliseconds(5)))
      << name;
}

}  // namespace
}  // namespace vurn::util
