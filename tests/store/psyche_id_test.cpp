/*
 * Checks that psyche_id_of appends -psyche, and that self_id_of strips exactly one lowercase
 * -psyche suffix, returning nullopt when the suffix is missing, differs in case or would leave an
 * empty id.
 */
#include "store/psyche_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vurn::common {
namespace {

TEST(PsycheId, TheSelfsIdFollowedByPsycheAndBack) {
  EXPECT_EQ(psyche_id_of("alpha"), "alpha-psyche");
  struct Case {
    const char* id;
    std::optional<std::string> self;
  } cases[] = {
      {"alpha-psyche", "alpha"}, {"a-psyche-psyche", "a-psyche"}, {"-psyche", std::nullopt},
      {"alpha", std::nullopt},   {"alpha-psych", std::nullopt},   {"alpha-PSYCHE", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(self_id_of(c.id), c.self) << c.id;
}

}  // namespace
}  // namespace vurn::common
