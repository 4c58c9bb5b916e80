#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vurn::util {
namespace {

using namespace std::string_literals;

TEST(FindUtf8Fault, NamesTheFirstIllFormedSequence) {
  struct Case {
    std::string text;
    bool faulty;
    std::size_t offset;
    bool truncated;
  } cases[] = {
      {"", false, 0, false},
      {"plain \x00 ascii"s, false, 0, false},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x8D", false, 0, false},
      {"\xF4\x8F\xBF\xBF", false, 0, false},  // U+10FFFF, the last code point
      {"a\x80", true, 1, false},              // continuation without a lead
      {"\xC0\xAF", true, 0, false},           // overlong
      {"\xE0\x80\x80", true, 0, false},       // overlong
      {"ok\xED\xA0\x80", true, 2, false},     // surrogate
      {"\xF4\x90\x80\x80", true, 0, false},   // above U+10FFFF
      {"\xF5\x80\x80\x80", true, 0, false},
      {"ab\xE2\x9Cx", true, 2, false},  // broken before the end
      {"\xC3\xA9\xC2", true, 2, true},  // cut off by the end
      {"\xF0\x9F\x90", true, 0, true},
      {"\xE0\xA0", true, 0, true},
      {"\xE0\x80", true, 0, false},          // would be overlong, not merely short
      {"\xC3\xA9\xFF\xC2", true, 2, false},  // the first fault counts
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.faulty) << c.text;
    EXPECT_EQ(valid_utf8(c.text), !c.faulty) << c.text;
    if (!fault) continue;
    EXPECT_EQ(fault->offset, c.offset) << c.text;
    EXPECT_EQ(fault->truncated, c.truncated) << c.text;
  }
}

// The check reads ASCII a word at a time: a sequence anywhere in a long
// ASCII run, at every offset around the word edges, is judged as alone.
TEST(ValidUtf8, ASequenceIsJudgedTheSameAtEveryOffsetInAsciiText) {
  for (const std::string& sequence : {"\xC3\xA9"s, "\xF0\x9F\x90\x8D"s, "\x80"s, "\xFF"s,
                                      "\xED\xA0\x80"s, "\xE2\x9C"s, "\x7F"s}) {
    const bool alone = !find_utf8_fault(sequence).has_value();
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(valid_utf8(text), alone) << before << " + " << sequence.size() << " + " << after;
        EXPECT_EQ(valid_utf8(text), !find_utf8_fault(text).has_value());
      }
    }
  }
}

TEST(Utf8ToUtf16, EncodesScalarsAndReplacesIllFormedBytes) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not a scalar
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
    // The count agrees with the conversion wherever that replaces a byte by
    // one character, as every case here does.
    EXPECT_EQ(utf16_length(c.in), c.out.size()) << c.in;
  }
}

}  // namespace
}  // namespace vurn::util
