/*
 * Checks that uuid_v4 gives lowercase version-4 ids in canonical form, with the variant nibble 8,
 * 9, a or b, and that 200 calls in a row give 200 distinct values.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/text_match.h"

namespace vurn::util {
namespace {

TEST(Uuid, VersionFourInTheCanonicalFormAndFreshEachTime) {
  const std::string form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(test::matches(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vurn::util
