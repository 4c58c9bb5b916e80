/*
 * On POSIX env_key_eq compares names byte for byte, so case matters.
 */
#include <gtest/gtest.h>

#include "util/env.h"

namespace vurn::util {
namespace {

TEST(EnvKeyEqPosix, NamesCompareExactly) {
  EXPECT_TRUE(env_key_eq("PATH", "PATH"));
  EXPECT_FALSE(env_key_eq("PATH", "Path"));
  EXPECT_FALSE(env_key_eq("PATH", "PATH2"));
  EXPECT_FALSE(env_key_eq("", "A"));
}

}  // namespace
}  // namespace vurn::util
