#include "util/quoted.h"

#include <gtest/gtest.h>

namespace vurn::util {
namespace {

TEST(Quoted, EscapesWhatWouldHideOrBreakTheLineAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"C:\\t\\b.txt", "\"C:\\\\t\\\\b.txt\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      // Non-ASCII letters stay; a combining mark, a zero-width space, a
      // no-break space and an unassigned code point do not.
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"a\xE2\x80\x8B"
       "b",
       "\"a\\u{200b}b\""},
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 show as the replacement character.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vurn::util
