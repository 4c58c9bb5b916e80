#include "util/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace vurn::util {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiCapitals) {
  struct Case {
    std::string text, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"INIT_SIGNOFF", "init_signoff"},
      {"Claude.EXE", "claude.exe"},
      // The bytes around the letters stay: "@" and "[" border "A" and "Z".
      {"@AZ[`az{", "@az[`az{"},
      // UTF-8 capitals are not ASCII: "Ä" and "Ω" keep every byte.
      {"\xC3\x84Z\xCE\xA9", "\xC3\x84z\xCE\xA9"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    EXPECT_TRUE(equal_ignoring_ascii_case(c.text, c.lower)) << c.text;
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('1') == '1');
}

TEST(AsciiCase, EqualityNeedsTheSameLengthAndLetters) {
  EXPECT_TRUE(equal_ignoring_ascii_case(".ExE", ".exe"));
  EXPECT_FALSE(equal_ignoring_ascii_case(".exe", ".ex"));
  EXPECT_FALSE(equal_ignoring_ascii_case(".exe", ".com"));
  // Only ASCII folds: the two cases of a UTF-8 letter stay apart.
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
}

}  // namespace
}  // namespace vurn::util
