/*
 * On Windows, env_key_eq matches environment variable names regardless of case, folding non-ASCII
 * letters as well, while names that differ other than in case still differ.
 */
#include <gtest/gtest.h>

#include "store/handoff.h"

namespace vurn::common {
namespace {

TEST(EnvKeyEqWin32, NamesCompareIgnoringCase) {
  EXPECT_TRUE(env_key_eq("PATH", "PATH"));
  EXPECT_TRUE(env_key_eq("PATH", "Path"));
  EXPECT_TRUE(env_key_eq("vurn_under_wrapper", "VURN_UNDER_WRAPPER"));
  EXPECT_TRUE(env_key_eq("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));  // été / ÉTÉ
  EXPECT_FALSE(env_key_eq("PATH", "PATH2"));
  EXPECT_FALSE(env_key_eq("", "A"));
}

}  // namespace
}  // namespace vurn::common
