// Process facts on Windows: the executable path and binary standard streams.
#include "util/process.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/path.h"

namespace vurn::util {
namespace {

TEST(ProcessWin32, ExecutablesBesideTheTestsCarryExe) {
  EXPECT_EQ(current_exe().extension(), ".exe");
  EXPECT_TRUE(current_exe().is_absolute());
  const auto vurn = test::bin_path("vurn");
  EXPECT_EQ(vurn.filename(), "vurn.exe");
  EXPECT_TRUE(std::filesystem::exists(vurn)) << to_utf8(vurn);
}

TEST(ProcessWin32, InitStdioMakesTheStandardStreamsBinary) {
  // A text-mode stream would write "\r\n" for every line break.
  init_stdio();
  for (FILE* f : {stdin, stdout, stderr}) {
    const int previous = _setmode(_fileno(f), _O_BINARY);
    EXPECT_EQ(previous, _O_BINARY) << _fileno(f);
  }
}

TEST(ProcessWin32, ArgumentsComeFromTheWideCommandLine) {
  // The ANSI argv is ignored: the result is the wide command line in UTF-8.
  char name[] = "ignored";
  char* argv[] = {name, nullptr};
  const auto args = utf8_args(1, argv);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0], "ignored");
  EXPECT_NE(args[0].find("vurn_tests"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace vurn::util
