#include "util/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace vurn {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, both, end;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\f\v", "", ""},
      {"  a b  ", "a b", "  a b"},
      // next line, no-break space, ideographic space, line separator
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", "x", "\xC2\x85\xC2\xA0x"},
      // "é" and "€" end in bytes that are not white space on their own
      {"caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9"},
      {" \xE2\x82\xAC", "\xE2\x82\xAC", " \xE2\x82\xAC"},
      // a stray continuation byte 0x85 or 0xA0 is text, not white space
      {"a\x85", "a\x85", "a\x85"},
      {"\xA0"
       "a",
       "\xA0"
       "a",
       "\xA0"
       "a"},
      // zero-width space is not White_Space
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(util::trim_end_white_space(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace vurn
