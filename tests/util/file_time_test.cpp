#include "util/file_time.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::util {
namespace {

TEST(CreationOrWriteTime, IsNowForANewFileAndNothingForAMissingOne) {
  test::TempDir dir;
  const auto file = dir.path() / "marker";
  EXPECT_FALSE(creation_or_write_time(file));
  ASSERT_TRUE(write_file(file, ""));
  const auto born = creation_or_write_time(file);
  ASSERT_TRUE(born);
  const auto now = std::chrono::system_clock::now();
  // File systems round their stamps; allow a little either side.
  EXPECT_LT(*born, now + std::chrono::seconds(2));
  EXPECT_GT(*born, now - std::chrono::seconds(30));
}

}  // namespace
}  // namespace vurn::util
