/*
 * Checks the helpers that read a received envelope. reply_target picks who a Psyche's answer goes
 * to, first_line gives a trimmed, unescaped and length-cut preview of the body, and sender_of
 * gives the unescaped `from` attribute. Each table row pairs an input with its expected output,
 * and the row's name is printed when they differ.
 */
#include "live/wrapper/received_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vurn::live::wrapper {
namespace {

// The answer goes to the unescaped sender. An empty sender, a pulse line, the Psyche's own id or
// any echo_commune event sends it to the Self id "t" instead, while another agent's Psyche counts
// as an ordinary sender.
TEST(ReplyTarget, TheSenderUnlessItIsThePsycheItselfOrNoOne) {
  struct Case {
    const char* name;
    const char* received;
    const char* target;
  };
  const Case cases[] = {
      {"a message", "<EVENT type=\"msg\" from=\"peer\">hi</EVENT>\n", "peer"},
      {"an escaped sender", "<EVENT type=\"msg\" from=\"a&amp;b\">hi</EVENT>", "a&b"},
      {"a pulse", "PULSE_TRIGGER (2026-01-01T00:00:00Z)\n", "t"},
      {"a commune", "<EVENT type=\"msg\" from=\"\">COMMUNE (x): y</EVENT>", "t"},
      {"the Psyche's own id", "<EVENT type=\"msg\" from=\"t-psyche\">note</EVENT>", "t"},
      {"a brief", "<EVENT type=\"echo_commune\" from=\"t-psyche\" timestamp=\"x\">b</EVENT>", "t"},
      {"a brief naming another sender",
       "<EVENT type=\"echo_commune\" from=\"other-psyche\" timestamp=\"x\">b</EVENT>", "t"},
      {"another agent's Psyche", "<EVENT type=\"msg\" from=\"u-psyche\">hi</EVENT>", "u-psyche"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_target(c.received, "t", "t-psyche"), c.target) << c.name;
  }
}

TEST(FirstLine, TheBodyUpToItsFirstBreakUnescapedAndCut) {
  struct Case {
    const char* name;
    std::string received;
    std::size_t max;
    std::string line;
  };
  // At 300 bytes it is longer than any limit used, so the cut rows must truncate.
  const std::string long_word(300, 'x');
  const Case cases[] = {
      {"one line", "<EVENT type=\"msg\" from=\"p\">hello there</EVENT>\n", 200, "hello there"},
      {"the first of several",
       "<EVENT type=\"msg\" from=\"p\">  first &lt;one&gt; &amp; &quot;x&quot;<br>second</EVENT>",
       200, "first <one> & \"x\""},
      {"an empty first line", "<EVENT type=\"msg\" from=\"p\"><br>second</EVENT>", 200, ""},
      {"no envelope", "plain text\nmore", 200, "plain text"},
      {"cut to the limit", "<EVENT type=\"msg\" from=\"p\">" + long_word + "</EVENT>", 10,
       "xxxxxxxxxx\xE2\x80\xA6"},
      // Never inside a character: "é" is two bytes.
      {"cut on a character boundary", "<EVENT type=\"msg\" from=\"p\">a\xC3\xA9\xC3\xA9</EVENT>", 2,
       "a\xE2\x80\xA6"},
  };
  // With max 10, the 300 x's become ten x's plus the three-byte ellipsis. With max 2, "a" is one
  // byte and the first "é" would end at byte 3, so only "a" is kept before the ellipsis.
  for (const Case& c : cases) EXPECT_EQ(first_line(c.received, c.max), c.line) << c.name;
  EXPECT_EQ(sender_of("<EVENT type=\"msg\" from=\"p&lt;q\">x</EVENT>"), "p<q");
  // Text without an envelope has no sender and gives the empty string.
  EXPECT_EQ(sender_of("PULSE_TRIGGER (x)"), "");
}

}  // namespace
}  // namespace vurn::live::wrapper
