#include "util/process_tree.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include "support/child_process.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::util {
namespace {

using test::bin_path;
using test::TempDir;
using test::TestChild;
namespace fs = std::filesystem;

TEST(ClaudeAncestor, NearestClaudeWithinTenLevelsElseTheDirectParent) {
  auto chain = [](std::vector<std::string> names) {
    // names[0] is the caller (id 100), names[i] its i-th ancestor (id 100+i).
    ProcessTable t;
    for (size_t i = 0; i < names.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(100 + i);
      t[id] = ProcessEntry{i + 1 < names.size() ? id + 1 : 0, names[i]};
    }
    return t;
  };
  const std::vector<std::string> plain(12, "bash.exe");
  auto with = [&](std::map<size_t, std::string> at) {
    auto names = plain;
    for (const auto& [i, n] : at) names[i] = n;
    return chain(names);
  };
  struct Case {
    const char* name;
    ProcessTable table;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"bash, node, Claude.exe", chain({"vurn.exe", "bash.exe", "node.exe", "Claude.exe"}), 103},
      {"no claude at all", chain(plain), 101},
      {"claude.exe", with({{4, "claude.exe"}}), 104},
      {"claude-code.exe", with({{2, "claude-code.exe"}}), 102},
      {"upper case", with({{2, "CLAUDE"}}), 102},
      {"myclaude.exe is not claude", with({{2, "myclaude.exe"}}), 101},
      {"too short", with({{2, "claud"}}), 101},
      {"empty name", with({{2, ""}}), 101},
      {"ten levels up", with({{10, "claude.exe"}}), 110},
      {"eleven levels up", with({{11, "claude.exe"}}), 101},
      {"the nearest wins", with({{3, "claude.exe"}, {6, "claude-code.exe"}}), 103},
      {"own name is never tested", with({{0, "claude.exe"}}), 101},
      {"direct parent is claude", with({{1, "claude.exe"}}), 101},
  };
  for (const auto& c : cases) EXPECT_EQ(find_claude_ancestor(c.table, 100), c.expected) << c.name;
}

TEST(ClaudeAncestor, WalkEndsAtLoopsZeroParentsAndGaps) {
  struct Case {
    const char* name;
    ProcessTable table;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"loop back to the caller", {{100, {101, "a"}}, {101, {102, "b"}}, {102, {100, "c"}}}, 101},
      {"loop between two ancestors",
       {{100, {101, "a"}}, {101, {102, "b"}}, {102, {101, "c"}}},
       101},
      {"process is its own parent", {{100, {100, "a"}}}, 100},
      {"parent 0 right away", {{100, {0, "a"}}}, std::nullopt},
      {"parent 0 above the direct parent", {{100, {101, "a"}}, {101, {0, "b"}}}, 101},
      {"caller missing from the table", {{101, {0, "claude"}}}, std::nullopt},
      {"direct parent missing from the table", {{100, {101, "a"}}}, 101},
      {"grandparent missing from the table", {{100, {101, "a"}}, {101, {102, "b"}}}, 101},
      {"empty table", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_claude_ancestor(c.table, 100), c.expected) << c.name;
}

TEST(ProcessTable, NamesEachProcessAndItsParent) {
  auto child = TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(child);
  const auto table = snapshot_processes();
  ASSERT_TRUE(table);
  const auto self = table->find(util::current_pid());
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->second.exe_name, util::to_utf8(util::current_exe().filename()));
  const auto kid = table->find(child->pid());
  ASSERT_NE(kid, table->end());
  EXPECT_EQ(kid->second.parent_pid, util::current_pid());
  EXPECT_EQ(kid->second.exe_name, util::to_utf8(bin_path("chain_helper").filename()));
}

// Runs a chain of helper processes, `names[0]` on top, each the parent of the
// next, and returns the pid of each link above the last and what
// get_parent_pid() gave in the last one.
struct ChainResult {
  std::vector<std::uint32_t> pids;
  std::optional<std::uint32_t> answer;
};

class ProcessChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = util::current_exe().extension();
    for (const char* copy : {"claude-x", "Claude-Y", "myclaude", "odd) 1 2 (x"}) {
      fs::copy_file(bin_path("chain_helper"), exe(copy));
    }
  }

  fs::path exe(const std::string& name) const {
    if (name == "chain_helper") return bin_path(name);
    fs::path p = dir_.path() / util::u8path(name);
    p += ext_;
    return p;
  }

  ChainResult run(const std::vector<std::string>& names) {
    const fs::path out = dir_.path() / "chain.out";
    std::error_code ec;
    fs::remove(out, ec);
    std::vector<std::string> args{util::to_utf8(out)};
    for (size_t i = 1; i < names.size(); ++i) args.push_back(util::to_utf8(exe(names[i])));
    EXPECT_EQ(test::run_child(exe(names[0]), args), 0);

    ChainResult r;
    std::istringstream lines(util::read_file(out).value_or(""));
    std::string word, value;
    bool answered = false;
    while (lines >> word >> value) {
      if (word == "level") r.pids.push_back(static_cast<std::uint32_t>(std::stoul(value)));
      if (word == "result") {
        answered = true;
        if (value != "none") r.answer = static_cast<std::uint32_t>(std::stoul(value));
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(r.pids.size(), names.size() - 1);
    return r;
  }

  // `n` links named "chain_helper" except the given ones; index 0 is the top.
  static std::vector<std::string> chain(size_t n, std::map<size_t, std::string> at = {}) {
    std::vector<std::string> names(n, "chain_helper");
    for (const auto& [i, name] : at) names[i] = name;
    return names;
  }

 private:
  TempDir dir_;
  fs::path ext_;
};

TEST_F(ProcessChain, FindsTheNearestClaudeAncestorOfRealProcesses) {
  // Chains that must not find a match are 12 links long, so that the ten
  // levels the walk looks at lie inside the chain whatever runs the tests.
  struct Case {
    const char* name;
    std::vector<std::string> names;
    size_t expected;  // index of the link whose pid is the answer
  } cases[] = {
      {"no claude: the direct parent", chain(12), 10},
      {"claude-x three levels up", chain(4, {{0, "claude-x"}}), 0},
      {"mixed case, nearest wins", chain(7, {{0, "claude-x"}, {3, "Claude-Y"}}), 3},
      {"claude-x ten levels up", chain(12, {{1, "claude-x"}}), 1},
      {"claude-x eleven levels up", chain(12, {{0, "claude-x"}}), 10},
      // The process table must read the parent of a process whose name holds
      // blanks and parentheses, not take a number from inside the name.
      {"a name with blanks and parentheses", chain(3, {{0, "claude-x"}, {1, "odd) 1 2 (x"}}), 0},
      {"myclaude is no claude", chain(12, {{8, "myclaude"}}), 10},
      {"the caller's own name is not tested", chain(12, {{11, "claude-x"}}), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainResult r = run(c.names);
    ASSERT_EQ(r.pids.size(), c.names.size() - 1);
    EXPECT_EQ(r.answer, r.pids[c.expected]);
  }
}

TEST(ProcessLiveness, OfThisProcessAChildAndIdsNoProcessHas) {
  EXPECT_TRUE(is_process_alive(util::current_pid()));
  // Ids that name no single process; on systems where 0 and values above
  // the signed range mean process groups they must never be taken so.
  for (const std::uint32_t pid : {0u, 2147483648u, 4294967295u, 4294967294u}) {
    EXPECT_FALSE(is_process_alive(pid)) << pid;
  }

  auto child = TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(child);
  const std::uint32_t pid = child->pid();
  EXPECT_TRUE(is_process_alive(pid));
  kill_process(pid);
  // Ended by the kill, not by the two-minute sleep.
  EXPECT_NE(child->wait(), 0);
  // Reaped, the id names no process. Some systems let go of an ended
  // process a moment after its last handle closes: allow up to 30 seconds.
  EXPECT_TRUE(test::eventually(std::chrono::seconds(30), [&] { return !is_process_alive(pid); }))
      << "process " << pid << " still runs";
}

TEST(ProcessLiveness, KillingAnIdThatCannotBeOpenedDoesNothing) {
  // Positive on every platform and far above any id in use.
  const std::uint32_t unused = 2147483000u;
  ASSERT_FALSE(is_process_alive(unused));
  kill_process(unused);
  EXPECT_TRUE(is_process_alive(util::current_pid()));
}

}  // namespace
}  // namespace vurn::util
