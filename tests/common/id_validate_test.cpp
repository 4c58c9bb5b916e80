/*
 * Tests the agent id rule [A-Za-z0-9_-]{1,64} and the trace switch read from VORQ_TRACE. A
 * rejection carries the offending id, and display() builds the user-facing message from it. The
 * trace test uses EnvGuard to set each value and restore the environment afterwards.
 */
#include "common/id_validate.h"

#include <gtest/gtest.h>

#include "common/trace.h"
#include "support/test_env.h"

namespace vurn::common {
namespace {

// 64 bytes is the inclusive upper bound, and one-character ids are valid.
TEST(ValidateAgentId, AcceptsTheAlphabetUpTo64Bytes) {
  using namespace std::string_literals;
  for (const std::string& id : {"alpha"s, "alpha-1"s, "a_b_c"s, "A1"s, "X-Y-Z-9"s, "a"s, "7"s,
                                std::string(64, 'x')}) {
    EXPECT_TRUE(validate_agent_id(id)) << id;
  }
}

TEST(ValidateAgentId, RejectsEverythingElseNamingTheId) {
  using namespace std::string_literals;
  // Covers path separators, shell metacharacters, quotes, a dot, a newline, an embedded NUL, 65
  // bytes and non-ASCII bytes. The s literals keep the NUL inside the string.
  for (const std::string& id : {""s, "../x"s, "a/b"s, "a\\b"s, "a b"s, "a;b"s, "a|b"s, "a&b"s,
                               "a$b"s, "a`b"s, "a\"b"s, "a'b"s, "a.b"s, "a\nb"s, "a\0b"s,
                               std::string(65, 'x'), "caf\xC3\xA9"s}) {
    auto r = validate_agent_id(id);
    ASSERT_FALSE(r) << id;
    // The error records the exact input, even when it is empty or contains a NUL.
    EXPECT_EQ(r.error().id, id);
  }
  EXPECT_EQ(validate_agent_id("a b").error().display(),
            "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
}

// Only an unset variable, an empty value or exactly "0" turns tracing off. Nothing is trimmed or
// read as a word, so "false", "00", " 0" and "off" all turn it on.
TEST(TraceEnabled, OnlyUnsetEmptyAndZeroAreOff) {
  test::EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true},   {"yes", true},
               {"false", true},       {"00", true}, {" 0", true}, {"off", true}};
  for (const auto& c : cases) {
    env.set("VORQ_TRACE", c.value);
    EXPECT_EQ(trace::enabled(), c.on) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vurn::common
