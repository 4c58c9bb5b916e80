/*
 * Checks two helpers of the session-start hook: the control-message body it builds for the
 * wrapper, cross-checked by parsing it back with the wrapper's own parser, and the escaping that
 * lets a value sit inside a double-quoted shell word.
 */
#include "hooks/session_start.h"

#include <gtest/gtest.h>

#include <string>

#include "live/wrapper/echo_control.h"

namespace vurn::hooks {
namespace {

TEST(FireEchoCommuneBody, IsTheControlMessageTheWrapperParses) {
  const std::string prior = "12345678-1234-1234-1234-123456789012";
  EXPECT_EQ(build_fire_echo_commune_body(prior, "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012"
            " forward_to_self=true source=clear");
  for (const char* token : {"clear", "compact"}) {
    const auto body = build_fire_echo_commune_body(prior, token);
    ASSERT_TRUE(body) << token;
    EXPECT_TRUE(body->starts_with(live::wrapper::FIRE_ECHO_COMMUNE_NOW_PREFIX));
    EXPECT_TRUE(body->ends_with(std::string("source=") + token));
    // The receiving side reads back exactly what was meant.
    const auto parsed = live::wrapper::parse_fire_echo_commune_now(*body);
    EXPECT_EQ(parsed, (live::wrapper::FireEchoCommuneNow{prior, true, token})) << *body;
  }
  // Each bad prior value gives no body: a non-UUID text, an empty one, and a UUID followed by a
  // space and another key=value pair, which would read as an extra field of the space-separated
  // body.
  for (const char* bad : {"prior-uuid", "", "12345678-1234-1234-1234-123456789012 x=y"}) {
    EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
  }
}

TEST(ShellDoubleQuote, EscapesWhatADoubleQuotedShellWordExpands) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
      {"", ""},
      {R"(a"b)", R"(a\"b)"},
      {R"($(rm -rf ~))", R"(\$(rm -rf ~))"},
      {"`id`", "\\`id\\`"},
      {R"(back\slash)", R"(back\\slash)"},
      {"'single' stays", "'single' stays"},
  };
  // Only the double quote, dollar sign, backtick and backslash gain a backslash; single quotes and
  // plain text pass through unchanged, and empty stays empty.
  for (const Case& c : cases) {
    EXPECT_EQ(shell_double_quote_escaped(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vurn::hooks
