/*
 * Checks that choose_sender prefers reply_to, then from, then the callback's own value, else an
 * empty string, and runs the callback only when both earlier options are absent.
 */
#include "vurn/send.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vurn {
namespace {

TEST(ChooseSender, ReplyToThenFromThenOwnPerchThenEmpty) {
  using O = std::optional<std::string>;
  struct Case {
    O from, reply_to, own;
    std::string expected;
    // True means the callback must run exactly once; false means it must never run.
    bool asks_own;
  } cases[] = {
      {"alice", "carol", "mine", "carol", false},
      {std::nullopt, "carol", "mine", "carol", false},
      {"alice", std::nullopt, "mine", "alice", false},
      {std::nullopt, std::nullopt, "mine", "mine", true},
      {std::nullopt, std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const auto got = choose_sender(c.from, c.reply_to, [&] {
      ++asked;
      return c.own;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(asked, c.asks_own ? 1 : 0) << c.expected;
  }
}

}  // namespace
}  // namespace vurn
