/*
 * Checks to_forward_slashes on wide Windows paths: a drive path, a share whose leading double
 * backslash becomes "//", and a name with an invalid UTF-16 unit.
 */
#include "util/slashes.h"

#include <gtest/gtest.h>

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

TEST(ToForwardSlashesWin32, TurnsDrivePathsIntoForwardSlashes) {
  EXPECT_EQ(to_forward_slashes(fs::path(L"C:\\Users\\u\\repo")), "C:/Users/u/repo");
  EXPECT_EQ(to_forward_slashes(fs::path(L"\\\\server\\share")), "//server/share");
  // The invalid unit does not fail the conversion; it is replaced in the UTF-8 result.
  EXPECT_EQ(to_forward_slashes(fs::path(L"C:\\a\xD800")), "C:/a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vurn::util
