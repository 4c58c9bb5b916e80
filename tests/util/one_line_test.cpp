/*
 * Checks that util::one_line turns each CR or LF into one blank, so CRLF gives two, and drops
 * trailing blanks and tabs while keeping leading ones.
 */
#include "util/one_line.h"

#include <gtest/gtest.h>

#include <string>

namespace vurn {
namespace {

TEST(OneLine, LineBreaksBecomeBlanksAndTrailingBlanksGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"No such file or directory", "No such file or directory"},
      {"Access is denied.\r\n", "Access is denied."},
      {"first\nsecond\r\nthird", "first second  third"},
      {"  leading kept \t \n", "  leading kept"},
      {"\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(util::one_line(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vurn
