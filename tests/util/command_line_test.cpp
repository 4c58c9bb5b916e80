/*
 * Checks that build_command_line quotes every argument and the program path by the C runtime's
 * backslash and quote rules, converts UTF-8 to UTF-16 and ends with a NUL. Checks that
 * build_env_block joins pairs in list order, each ended by a NUL plus one more, or returns nothing
 * for an empty list.
 */
#include "util/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/path.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

TEST(BuildCommandLine, QuotesEachArgumentSoTheRuntimeReadsItBack) {
  const fs::path exe = util::u8path("C:\\x\\vurn.exe");
  struct Case {
    std::vector<std::string> args;
    std::u16string line;
  } cases[] = {
      {{"poll", "t-psyche"}, uR"("C:\x\vurn.exe" "poll" "t-psyche")"},
      {{}, uR"("C:\x\vurn.exe")"},
      {{""}, uR"("C:\x\vurn.exe" "")"},
      {{"", "b"}, uR"("C:\x\vurn.exe" "" "b")"},
      {{"two words", "tab\there"}, u"\"C:\\x\\vurn.exe\" \"two words\" \"tab\there\""},
      {{R"(say "hi")"}, uR"("C:\x\vurn.exe" "say \"hi\"")"},
      // A lone backslash stands for itself; a run at the end is doubled.
      {{R"(a\b)", R"(C:\dir\)", R"(end\\)"}, uR"("C:\x\vurn.exe" "a\b" "C:\dir\\" "end\\\\")"},
      // A run before a quote: doubled, plus one for the quote itself.
      {{R"(a\"b)", R"(a\\"b)"}, uR"("C:\x\vurn.exe" "a\\\"b" "a\\\\\"b")"},
      {{R"(")", R"(\)"}, uR"("C:\x\vurn.exe" "\"" "\\")"},
      {{"caf\xC3\xA9 \xF0\x9F\x98\x80"}, u"\"C:\\x\\vurn.exe\" \"caf\u00E9 \U0001F600\""},
  };
  // Trace for a\"b: one backslash precedes a quote, so it doubles to two, and a third escapes the
  // quote, which gives "a\\\"b".
  for (const auto& c : cases) {
    const std::u16string line = build_command_line(exe, c.args);
    ASSERT_FALSE(line.empty());
    // The line carries its own terminating NUL as its last element, so the expected text gets one
    // appended.
    EXPECT_EQ(line.back(), u'\0');
    EXPECT_EQ(line, c.line + u'\0') << testing::PrintToString(c.args);
  }
}

TEST(BuildEnvBlock, PairsInListOrderEachEndedByNulThenOneMore) {
  EXPECT_FALSE(build_env_block({}).has_value());
  // 4 + 4 + 1 = 9 units. The explicit length is needed because a plain literal would stop at the
  // first NUL.
  EXPECT_EQ(build_env_block({{"A", "1"}, {"B", "2"}}), std::u16string(u"A=1\0B=2\0\0", 9));
  EXPECT_EQ(build_env_block({{"Z", ""}, {"A", "caf\xC3\xA9"}}),
            std::u16string(u"Z=\0A=caf\u00E9\0\0", 11));
}

}  // namespace
}  // namespace vurn::util
