/*
 * Checks that unique_suffix is all digits up to a dash, then the current process id.
 */
#include "util/unique_suffix.h"

#include <gtest/gtest.h>

#include "util/process.h"

namespace vurn::util {
namespace {

TEST(UniqueSuffix, IsNanosecondsDashPid) {
  const std::string s = unique_suffix();
  const auto dash = s.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(s.find_first_not_of("0123456789"), dash);
  EXPECT_EQ(s.substr(dash + 1), std::to_string(current_pid()));
}

}  // namespace
}  // namespace vurn::util
