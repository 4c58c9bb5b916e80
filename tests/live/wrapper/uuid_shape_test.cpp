#include "live/wrapper/uuid_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vurn::live::wrapper {
namespace {

TEST(UuidShape, AcceptsOnlyTheEightFourFourFourTwelveForm) {
  const std::string U = "12345678-1234-1234-1234-123456789012";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {U, true},
      {"ABCDEF12-3456-789A-BCDE-F12345678901", true},
      {"abcdef12-3456-789a-bcde-f12345678901", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {U.substr(0, 35), false},
      {U + "0", false},
      {"not-a-uuid", false},
      // A dash out of place, or a slot that holds something else.
      {"123456781-234-1234-1234-12345678901a", false},
      {"123456781234-1234-1234-123456789012-", false},
      {"--345678-1234-1234-1234-123456789012", false},
      {"12345678X1234-1234-1234-123456789012", false},
      {"12345678 1234-1234-1234-123456789012", false},
      // Not hexadecimal: letters past "f", path characters, white space.
      {"12345678-1234-1234-1234-12345678901g", false},
      {"12345678-1234-1234-1234-12345678901G", false},
      {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-1234567890/2", false},
      {"12345678-1234-1234-1234-1234567890.2", false},
      {"path/trav-1234-1234-1234-123456789012", false},
      {"../etc/passwd", false},
      {" 2345678-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901\n", false},
      // 36 bytes, but the last two are one UTF-8 letter.
      {"12345678-1234-1234-1234-1234567890\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_shape(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace vurn::live::wrapper
