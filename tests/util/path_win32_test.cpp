// UTF-8 <-> UTF-16 path conversion on Windows.
#include "util/path.h"

#include <gtest/gtest.h>

namespace vurn::util {
namespace {

// Each case pairs UTF-8 bytes with the wide native string, and conversion must hold both ways. The
// cases include a code point above U+FFFF, which UTF-16 stores as a surrogate pair, and the empty
// path.
TEST(PathWin32, Utf8RoundTripsThroughTheWideNativeForm) {
  struct Case {
    const char* utf8;
    const wchar_t* native;
  } cases[] = {
      {"C:\\plain", L"C:\\plain"},
      {"C:\\J\xC3\xBCrgen\\caf\xC3\xA9", L"C:\\J\u00FCrgen\\caf\u00E9"},
      {"C:\\\xF0\x9F\x98\x80", L"C:\\\U0001F600"},
      {"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u8path(c.utf8).native(), c.native) << c.utf8;
    EXPECT_EQ(to_utf8(fs::path(c.native)), c.utf8) << c.utf8;
  }
}

// Ill-formed input is not an error. A bad UTF-8 byte, or a lone UTF-16 surrogate, becomes U+FFFD,
// and the text around it is kept.
TEST(PathWin32, IllFormedTextBecomesReplacementCharacters) {
  EXPECT_EQ(u8path("C:\\a\xFF"
                   "b")
                .native(),
            L"C:\\a\uFFFDb");
  EXPECT_EQ(to_utf8(fs::path(L"C:\\a\xD800"
                             L"b")),
            "C:\\a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8(fs::path(L"\xDC00")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vurn::util
