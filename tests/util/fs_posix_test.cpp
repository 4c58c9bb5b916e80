#include "util/fs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_env.h"

namespace vurn::util {
namespace {

// A stream that cannot be read (here: opened for writing only) is an error,
// not an empty text.
TEST(ReadAllPosix, AStreamThatCannotBeReadIsAnError) {
  test::TempDir dir;
  const auto path = dir.path() / "input";
  std::FILE* write_only = fopen_path(path, "wb");
  ASSERT_NE(write_only, nullptr);
  const auto refused = read_all(write_only);
  std::fclose(write_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error());
}

}  // namespace
}  // namespace vurn::util
