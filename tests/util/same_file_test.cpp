/*
 * Checks is_same_file in two settings. For paths that do not exist, only identical spellings count
 * as the same. For real files in a temporary folder, ".", ".." and a symbolic link all lead back
 * to one file.
 */
#include "util/same_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(IsSameFile, EqualPathsAreSameEvenWhenMissing) {
  EXPECT_TRUE(is_same_file("/some/path/vurn.exe", "/some/path/vurn.exe"));
  EXPECT_FALSE(is_same_file("/nonexistent/a/vurn.exe", "/nonexistent/b/vurn.exe"));
  // Missing paths are not normalized: an extra "./" is enough to make two spellings differ.
  EXPECT_FALSE(is_same_file("/nonexistent/./vurn.exe", "/nonexistent/vurn.exe"));
}

TEST(IsSameFile, ResolvesExistingFilesThroughTheFileSystem) {
  TempDir dir;
  const fs::path a = dir.path() / "vurn.exe";
  const fs::path b = dir.path() / "other.exe";
  ASSERT_TRUE(write_file(a, "a"));
  ASSERT_TRUE(write_file(b, "b"));
  EXPECT_TRUE(is_same_file(a, dir.path() / "." / "vurn.exe"));
  fs::create_directory(dir.path() / "sub");
  EXPECT_TRUE(is_same_file(a, dir.path() / "sub" / ".." / "vurn.exe"));
  EXPECT_FALSE(is_same_file(a, b));
  EXPECT_FALSE(is_same_file(a, dir.path() / "missing.exe"));

  std::error_code ec;
  fs::create_symlink(a, dir.path() / "link.exe", ec);
  // The link check runs only where the platform let the test create the symbolic link.
  if (!ec) {
    EXPECT_TRUE(is_same_file(a, dir.path() / "link.exe"));
  }
}

}  // namespace
}  // namespace vurn::util
