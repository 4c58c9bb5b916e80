/*
 * Checks is_executable_file on POSIX. A regular file counts only with the owner execute bit, a
 * symlink to one counts, and a directory or a missing path does not.
 */
#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/executable.h"
#include "util/fs.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableFilePosix, OnlyARegularFileWithTheExecuteBitCounts) {
  const test::TempDir dir;
  const fs::path program = dir.path() / "program";
  ASSERT_TRUE(write_file(program, "#!/bin/sh\n"));
  // The mode is replaced outright, so no execute bit from the creation mode is left over.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(is_executable_file(program)) << "no execute bit";
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(is_executable_file(program));

  fs::create_symlink(program, dir.path() / "link");
  EXPECT_TRUE(is_executable_file(dir.path() / "link")) << "a link to one";
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(is_executable_file(dir.path() / "folder")) << "folders have the bit too";
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace vurn::util
