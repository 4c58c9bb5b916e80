/*
 * Checks that render_text_table aligns columns by code points and leaves no trailing blanks.
 */
#include "util/text_table.h"

#include <gtest/gtest.h>

namespace vurn::util {
namespace {

TEST(TextTable, ColumnsAlignByCodePointsAndLinesEndWithoutBlanks) {
  // "été" is five bytes but three code points, so column one is three wide.
  EXPECT_EQ(render_text_table(
                {{"ID", "X", "LAST"}, {"\xC3\xA9t\xC3\xA9", "long value", ""}, {"a", "b", "c"}}),
            "ID   X           LAST\n"
            "\xC3\xA9t\xC3\xA9  long value\n"
            "a    b           c\n");
  EXPECT_EQ(render_text_table({}), "");
}

}  // namespace
}  // namespace vurn::util
