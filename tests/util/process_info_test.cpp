/*
 * Tests reading another process's name, arguments and environment. full_process_name rebuilds a
 * name cut at fifteen bytes using argv[0]. process_name, process_arguments and process_environment
 * are checked against a helper started with known text, then against the current process, then
 * against an id that has no process. A freshly started child may briefly show its parent's data,
 * so reads are retried through test::eventually before the assertions.
 */
#include "util/process_info.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_child.h"
#include "support/test_env.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;
using test::bin_path;

// A comm shorter than fifteen bytes is returned as is. A fifteen-byte comm is replaced by
// argv[0]'s last path part only when that part starts with it and is longer. An unrelated program,
// an equal name, a trailing slash or an empty argv[0] keep the comm.
TEST(FullProcessName, CompletesOnlyANameCutAtFifteenBytes) {
  struct Case {
    const char* comm;
    const char* argv0;
    const char* name;
  } cases[] = {
      {"claude-code-nig", "/opt/claude-code-nightly", "claude-code-nightly"},
      {"claude-code-nig", "claude-code-nightly", "claude-code-nightly"},
      // argv[0] that does not continue the name, or only repeats it.
      {"claude-code-nig", "/usr/bin/node", "claude-code-nig"},
      {"claude-code-nig", "/x/claude-code-nig", "claude-code-nig"},
      {"claude-code-nig", "", "claude-code-nig"},
      {"claude-code-nig", "/opt/claude-code-nightly/", "claude-code-nig"},
      // Shorter names are whole: argv[0] is not asked.
      {"claude", "/home/u/.local/share/claude/versions/2.0.1", "claude"},
      {"bash", "/bin/bash-long-name", "bash"},
      {"", "vurn", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(full_process_name(c.comm, c.argv0), c.name) << c.argv0;
}

TEST(ProcessInfo, ArgumentsAndNameOfAnotherProcess) {
  test::TempDir dir;
  // A name longer than the 15 bytes Linux keeps.
  fs::path exe = dir.path() / "claude-code-nightly-helper";
  exe += current_exe().extension();
  fs::copy_file(bin_path("chain_helper"), exe);
  // Blanks, a quote, trailing backslashes, an empty argument and non-ASCII UTF-8 must all come
  // back byte for byte.
  const std::vector<std::string> extra = {"two words", "quote\"d",    "back\\slash\\",
                                          "",          "caf\xC3\xA9", "\xE2\x98\x83"};
  std::vector<std::string> args = {"--sleep", "120"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = test::TestChild::start(exe, args);
  ASSERT_TRUE(child);
  // A child that is only being started shows the name and arguments of
  // what started it, or none, for a moment.
  (void)test::eventually(
      std::chrono::seconds(30),
      [&] { return process_name(child->pid()) == to_utf8(exe.filename()); },
      std::chrono::milliseconds(5));
  EXPECT_EQ(process_name(child->pid()), to_utf8(exe.filename()));
  const auto got = process_arguments(child->pid());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  // Element 0 is the program itself and is skipped; the rest must equal args exactly.
  EXPECT_EQ(std::vector<std::string>(got->begin() + 1, got->end()), args);

  const auto self = process_arguments(current_pid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->empty());
  EXPECT_EQ(process_name(current_pid()), to_utf8(current_exe().filename()));
}

TEST(ProcessInfo, EnvironmentOfAnotherProcess) {
  test::EnvGuard env;
  // A value with non-ASCII bytes, blanks and '=' checks that each entry comes back as one whole
  // NAME=value string.
  env.set("VURN_TEST_MARK", "caf\xC3\xA9 = x");
  auto child = test::TestChild::start(bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(child);
  std::optional<std::vector<std::string>> got;
  // A child only being started may not show its own environment yet.
  (void)test::eventually(
      std::chrono::seconds(30),
      [&] {
        got = process_environment(child->pid());
        return got &&
               std::find(got->begin(), got->end(), "VURN_TEST_MARK=caf\xC3\xA9 = x") != got->end();
      },
      std::chrono::milliseconds(5));
  ASSERT_TRUE(got);
  EXPECT_NE(std::find(got->begin(), got->end(), "VURN_TEST_MARK=caf\xC3\xA9 = x"), got->end());
}

TEST(ProcessInfo, NothingForAProcessThatIsGone) {
  const std::uint32_t unused = 2147483000u;
  EXPECT_EQ(process_environment(unused), std::nullopt);
  EXPECT_EQ(process_arguments(unused), std::nullopt);
  EXPECT_EQ(process_name(unused), std::nullopt);
}

}  // namespace
}  // namespace vurn::util
