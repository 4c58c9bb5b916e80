/*
 * Checks parse_session_input and parse_source_input against tables of raw input text and expected
 * results. An expected nullopt means the whole input is rejected. A record holding nullopt means
 * the input was accepted but the field is absent, null or, for the session id, empty. Both parsers
 * accept only a top-level JSON object and ignore keys they do not read. They reject a repeat of
 * their own keys and a value of the wrong JSON type.
 */
#include "hooks/hook_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vurn::hooks {
namespace {

using std::nullopt;

// A session id is taken only from the top level, and an escaped key counts once it is unescaped. A
// repeated session_id is refused even when its first value is null. A value nested 100 arrays deep
// under another key makes the whole input fail.
TEST(SessionInput, ReadsTheSessionIdLeniently) {
  struct Case {
    std::string input;
    std::optional<SessionInput> expected;
  } cases[] = {
      {R"({"session_id":"abc","cwd":"/repo","hook_event_name":"SessionStart"})",
       SessionInput{"abc"}},
      {"{}", SessionInput{nullopt}},
      {R"({"session_id":null})", SessionInput{nullopt}},
      {R"({"session_id":""})", SessionInput{nullopt}},
      // Other keys may be anything, repeated too.
      {R"({"x":[1,{"y":2}],"x":3,"session_id":"s"})", SessionInput{"s"}},
      {R"({"nested":{"session_id":"inner"}})", SessionInput{nullopt}},
      {R"({"session\u005fid":"escaped"})", SessionInput{"escaped"}},
      // Unusable.
      {"", nullopt},
      {"not json", nullopt},
      {R"(["session_id","abc"])", nullopt},
      {R"("abc")", nullopt},
      {R"({"session_id":42})", nullopt},
      {R"({"session_id":["abc"]})", nullopt},
      {R"({"session_id":"a","session_id":"b"})", nullopt},
      {R"({"session_id":null,"session_id":"b"})", nullopt},
      {R"({"session_id":"abc"} trailing)", nullopt},
      {R"({"session_id":"abc")", nullopt},
      {R"({"session_id":"abc","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       nullopt},
  };
  // Each input is streamed with a failure, so the failing case can be told apart from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_session_input(c.input), c.expected) << c.input;
  }
}

// Unlike the session id, an empty agent_type is kept as an empty string rather than read as
// absent. A session_id of the wrong type does not matter to this parser.
TEST(SourceInput, ReadsSourceAndAgentType) {
  struct Case {
    std::string input;
    std::optional<SourceInput> expected;
  } cases[] = {
      {R"({"session_id":"s","source":"clear"})", SourceInput{"clear", nullopt}},
      {R"({"source":"compact","agent_type":"psyche"})", SourceInput{"compact", "psyche"}},
      {R"({"source":"startup","agent_type":""})", SourceInput{"startup", ""}},
      {R"({"source":null,"agent_type":null})", SourceInput{nullopt, nullopt}},
      {"{}", SourceInput{nullopt, nullopt}},
      // The session id is not this record's concern.
      {R"({"session_id":7,"source":"clear"})", SourceInput{"clear", nullopt}},
      {R"({"source":"clear","source":"clear"})", nullopt},
      {R"({"agent_type":"a","agent_type":"b"})", nullopt},
      {R"({"source":1})", nullopt},
      {R"({"agent_type":true})", nullopt},
      {R"({"agent_type":{}})", nullopt},
      {"[]", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_source_input(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace vurn::hooks
