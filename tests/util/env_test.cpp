#include "util/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_env.h"

namespace vurn::util {
namespace {

// The overrides replace a variable of the same name (wherever it stood), are
// added at the end in the order given, and everything else is kept in order.
TEST(EnvironmentWith, OverridesReplaceTheirNamesAndGoLast) {
  test::EnvGuard guard;
  guard.set("VURN_TEST_OVERRIDDEN", "old");
  guard.set("VURN_TEST_KEPT", "kept");
  const EnvList before = current_environment();
  const EnvList after =
      environment_with({{"VURN_TEST_OVERRIDDEN", "new"}, {"VURN_TEST_ADDED", "a=b"}});

  ASSERT_GE(after.size(), 2u);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_EQ(after[after.size() - 2], (Entry{"VURN_TEST_OVERRIDDEN", "new"}));
  EXPECT_EQ(after.back(), (Entry{"VURN_TEST_ADDED", "a=b"}));
  const auto named = [&](const EnvList& env, const char* name) {
    return std::count_if(env.begin(), env.end(),
                         [&](const auto& e) { return env_key_eq(e.first, name); });
  };
  EXPECT_EQ(named(after, "VURN_TEST_OVERRIDDEN"), 1);
  EXPECT_EQ(named(after, "VURN_TEST_KEPT"), 1);

  EnvList rest = before;
  std::erase_if(rest, [](const auto& e) { return env_key_eq(e.first, "VURN_TEST_OVERRIDDEN"); });
  EXPECT_EQ(EnvList(after.begin(), after.end() - 2), rest);
  EXPECT_EQ(environment_with({}), before);
}

}  // namespace
}  // namespace vurn::util
