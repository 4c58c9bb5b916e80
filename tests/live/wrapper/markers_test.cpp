/*
 * Checks that parse_markers pulls tagged parts out of an agent's free-form answer, using a table
 * of inputs and then long runs of unmatched openings that must still end quickly.
 */
#include "live/wrapper/markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vurn::live::wrapper {
namespace {

// Per the table, tag names are upper-cased and the content around them is trimmed. Empty, unclosed
// or cut-off parts are dropped, a tag with attributes is not a marker, and markup inside a marker
// is kept as plain text.
TEST(ParseMarkers, FindsMarkedPartsInProse) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Marker> expected;
  };
  const std::vector<Case> cases = {
      {"none", "Just thinking out loud.", {}},
      {"reply",
       "Noted.\n<REPLY>the \"answer\" & more</REPLY>\nend",
       {{"REPLY", "the \"answer\" & more"}}},
      {"both in order",
       "<NOTIFY>ça va — 東京 ✓</NOTIFY> then <REPLY>\n  pong\n</REPLY>",
       {{"NOTIFY", "ça va — 東京 ✓"}, {"REPLY", "pong"}}},
      {"lower-case names", "<reply>hi</Reply>", {{"REPLY", "hi"}}},
      {"unknown type kept", "<SHOUT>loud</SHOUT>", {{"SHOUT", "loud"}}},
      {"line breaks inside", "<REPLY>one\ntwo</REPLY>", {{"REPLY", "one\ntwo"}}},
      {"unclosed", "<REPLY>never closed", {}},
      {"attributes are not markers", "<EVENT type=\"msg\" from=\"x\">hi</EVENT>", {}},
      {"empty content", "<REPLY>  </REPLY><NOTIFY>x</NOTIFY>", {{"NOTIFY", "x"}}},
      {"other markup inside",
       "<REPLY>a <b>bold</b> word</REPLY>",
       {{"REPLY", "a <b>bold</b> word"}}},
      {"a comparison is not a tag", "if a<b and c>d then <REPLY>ok</REPLY>", {{"REPLY", "ok"}}},
      {"two replies", "<REPLY>1</REPLY><REPLY>2</REPLY>", {{"REPLY", "1"}, {"REPLY", "2"}}},
      {"truncated closing tag", "<REPLY>x</REPL", {}},
  };
  // The case name is streamed so that a failure shows which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_markers(c.answer), c.expected) << c.name;
  }
}

TEST(ParseMarkers, HugeAndHostileAnswersEndQuickly) {
  // Many opening tags without closings must not cost a scan per tag pair.
  std::string answer;
  // The result is 20000 openings in about 140000 characters; searching the rest of the text again
  // from each opening would mean 20000 scans of up to that length.
  for (int i = 0; i < 20000; ++i) answer += "<REPLY>";
  EXPECT_TRUE(parse_markers(answer).empty());
  // A run of bare '<' has no name after any of them, so nothing in it can start a marker.
  EXPECT_TRUE(parse_markers(std::string(100000, '<')).empty());
}

}  // namespace
}  // namespace vurn::live::wrapper
