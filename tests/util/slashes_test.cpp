/*
 * Checks that to_forward_slashes turns each backslash into a slash and leaves a path with none
 * unchanged.
 */
#include "util/slashes.h"

#include <gtest/gtest.h>

#include "util/path.h"

namespace vurn::util {
namespace {

TEST(ToForwardSlashes, ReplacesBackslashes) {
  EXPECT_EQ(to_forward_slashes(u8path("C:\\repo\\foo")), "C:/repo/foo");
  EXPECT_EQ(to_forward_slashes(u8path("/repo/foo")), "/repo/foo");
}

}  // namespace
}  // namespace vurn::util
