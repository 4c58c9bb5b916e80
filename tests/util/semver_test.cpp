/*
 * Checks newer_version, which says whether an installed version folder name is strictly newer than
 * the running version, over a table of pairs.
 */
#include "util/semver.h"

#include <gtest/gtest.h>

namespace vurn::util {
namespace {

// Numbers compare by value, even past 64 bits, and 01 counts as 1. 1.10 is not newer than 1.10.0,
// but 1.10.1 is newer than 1.10. A release beats its own pre-release. Numeric pre-release parts
// compare as numbers and lose to text parts. A longer pre-release list wins. Build metadata after
// + is ignored.
TEST(NewerVersion, ComparesVersionFolderNamesByValue) {
  struct Case {
    const char* installed;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.3", true},
      {"1.9.3", "1.10.0", false},
      {"1.10.0", "1.10.0", false},
      {"2", "1.99.99", true},
      {"1.10", "1.10.0", false},
      {"1.10.1", "1.10", true},
      {"1.10.0", "1.10.0-rc.1", true},
      {"1.10.0-rc.1", "1.10.0", false},
      {"1.10.0-rc.2", "1.10.0-rc.10", false},
      {"1.10.0-rc.10", "1.10.0-rc.2", true},
      {"1.10.0-rc", "1.10.0-1", true},
      {"1.10.0-rc.1.x", "1.10.0-rc.1", true},
      {"1.10.0+build.7", "1.9.0", true},
      {"1.10.0+b", "1.10.0+a", false},
      {"10000000000000000000001.0", "10000000000000000000000.9", true},
      {"01.2", "1.1", true},
      // Names that are not versions never count as newer.
      {"dev", "1.0.0", false},
      {"1.0.0", "dev", false},
      {"", "1.0.0", false},
      {"1..0", "0.1", false},
      {"v2.0.0", "1.0.0", false},
      {"2.0.0-", "1.0.0", false},
      {"2.0.0-rc!", "1.0.0", false},
      {"abc123def", "0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newer_version(c.installed, c.running), c.newer) << c.installed << " vs " << c.running;
  }
}

}  // namespace
}  // namespace vurn::util
