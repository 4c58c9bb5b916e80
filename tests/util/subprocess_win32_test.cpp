/*
 * Checks Windows-only behaviour of Subprocess: exit codes for the cases win32_exit_cases lists,
 * argument quoting into a single command line, and the error a failed start reports.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_env.h"
#include "util/path.h"
#include "util/process_children.h"
#include "util/subprocess.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;

TEST(SubprocessWin32, ExitCodesReadAsSigned32WithStillActiveAsMinusOne) {
  for (const ExitCase& c : win32_exit_cases()) {
    const auto r = run_subprocess(reporter(c.args), {}, deadline_in(60s));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << testing::PrintToString(c.args);
  }
}

// The C runtime's parser and CommandLineToArgvW both give every argument back.
TEST(SubprocessWin32, ArgumentsSurviveTheRuntimeAndShellParsers) {
  // A trailing backslash, backslashes before a quote, an empty argument and shell metacharacters
  // are each places where command-line quoting can go wrong.
  const std::vector<std::string> args = {"plain",      "two words",  "",      R"(say "hi")",
                                         R"(C:\dir\)", R"(a\\"b)",   R"(\\)", "caf\xC3\xA9",
                                         "tab\there",  "^&|<>%PATH%"};
  SubprocessOptions o;
  o.program = test::bin_path("argv_echo_win32");
  o.args = args;
  const auto r = run_subprocess(o, {}, deadline_in(60s));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::string listed;
  for (const std::string& a : args) listed += std::to_string(a.size()) + ":" + a + "\n";
  const std::string program = to_utf8(o.program);
  // The helper also lists argv[0], the program path as UTF-8, in the same length:text form under
  // both the [crt] and [shell] headings.
  const std::string want = std::to_string(program.size()) + ":" + program + "\n" + listed;
  EXPECT_NE(r->out.find("[crt]\n" + want), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[shell]\n" + want), std::string::npos) << r->out;
}

TEST(SubprocessWin32, MissingProgramReportsTheCreateStep) {
  SubprocessOptions o;
  o.program = test::bin_dir() / "no-such-program.exe";
  const auto r = Subprocess::start(o);
  ASSERT_FALSE(r.has_value());
  // The error names CreateProcessW, the step that failed.
  EXPECT_EQ(r.error(), "CreateProcessW failed");
}

}  // namespace
}  // namespace vurn::util
