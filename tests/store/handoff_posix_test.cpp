/*
 * On POSIX, env_key_eq compares environment variable names byte for byte, so case, length and
 * emptiness all count.
 */
#include <gtest/gtest.h>

#include "store/handoff.h"

namespace vurn::common {
namespace {

TEST(EnvKeyEqPosix, NamesCompareExactly) {
  EXPECT_TRUE(env_key_eq("PATH", "PATH"));
  EXPECT_FALSE(env_key_eq("PATH", "Path"));
  EXPECT_FALSE(env_key_eq("PATH", "PATH2"));
  EXPECT_FALSE(env_key_eq("", "A"));
}

}  // namespace
}  // namespace vurn::common
