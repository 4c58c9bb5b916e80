/*
 * Tests handoff_argv, which builds the argument list "poll <id> listen" plus at most one mode
 * flag, and is_handoff_child, which checks the VURN_HANDOFF_CHILD environment variable.
 */
#include "msg/poll_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/test_env.h"

namespace vurn {
namespace {

// When both modes are requested, only --psyche is appended; --setup is never added in any of the
// four combinations.
TEST(HandoffArgv, PsycheWinsOverLiveAndNothingElseIsAdded) {
  struct Case {
    bool live, psyche;
    std::vector<std::string> argv;
  } cases[] = {
      {false, false, {"poll", "self-1", "listen"}},
      {true, false, {"poll", "self-1", "listen", "--live"}},
      {false, true, {"poll", "self-1", "listen", "--psyche"}},
      {true, true, {"poll", "self-1", "listen", "--psyche"}},
  };
  for (const auto& c : cases) {
    const auto argv = handoff_argv("self-1", c.live, c.psyche);
    EXPECT_EQ(argv, c.argv) << c.live << c.psyche;
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--setup"), 0);
  }
}

// Only whether the variable is present decides the result: empty, "0" and bytes that are not valid
// UTF-8 all count as set.
TEST(IsHandoffChild, AnyValueCountsAsSet) {
  struct Case {
    std::optional<std::string> value;
    bool child;
  } cases[] = {
      {std::nullopt, false},
      {"", true},
      {"1", true},
      {"0", true},
      // Not valid Unicode, yet set.
      {std::string("\xff\xfe"), true},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("VURN_HANDOFF_CHILD", c.value);
    EXPECT_EQ(is_handoff_child(), c.child) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vurn
