/*
 * Tests the message hook in three parts. vurn_messages_block turns spooled texts into one tagged
 * block, and is_hook_input decides whether input text is a JSON object. message_hook_output finds
 * the perch whose record carries the input's session_id and drains its spool. It then returns one
 * JSON line that names the hook event and carries the block as additionalContext. The
 * .has-messages file in the perch marks that messages may be waiting. The tests check that it is
 * cleared by an empty or successful drain and raised again when a drain fails. Subagents and
 * sessions without a perch take nothing.
 */
#include "hooks/message_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A text starting with the __REPLY_TO__: marker becomes a msg event from that sender, with markup
// characters escaped and line breaks turned into <br>. A text without the marker gets an empty
// from. Text already in EVENT form and other lines pass through unchanged. Every line, including
// the wrapper tags, ends with a newline except the closing tag.
TEST(VurnMessagesBlock, OneEventLinePerTextInOrder) {
  const std::string block = vurn_messages_block({
      "__REPLY_TO__:alpha\nhi <there>\nsecond line",
      "anonymous & plain",
      "<EVENT type=\"echo_commune\" from=\"x-psyche\" timestamp=\"t\">brief</EVENT>",
      "PULSE_TRIGGER (2026-05-13T07:42:25Z)",
  });
  EXPECT_EQ(block,
            "<vurn_messages>\n"
            "<EVENT type=\"msg\" from=\"alpha\">hi &lt;there&gt;<br>second line</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">anonymous &amp; plain</EVENT>\n"
            "<EVENT type=\"echo_commune\" from=\"x-psyche\" timestamp=\"t\">brief</EVENT>\n"
            "PULSE_TRIGGER (2026-05-13T07:42:25Z)\n"
            "</vurn_messages>");
}

TEST(HookInput, OnlyAJsonObjectCounts) {
  // Surrounding white space is accepted. Truncated text and any top-level value other than an
  // object, null included, are refused.
  for (const char* good : {"{}", R"({"session_id":"x","extra":[1,2]})", " {\"a\":1}\n"}) {
    EXPECT_TRUE(is_hook_input(good)) << good;
  }
  for (const char* bad : {"", "not json", "[]", "\"text\"", "{\"a\":", "null"}) {
    EXPECT_FALSE(is_hook_input(bad)) << bad;
  }
}

// In-process: the perch is found by the session id of the input. (The
// process tree may not know this test process's parent, as under Wine.)
constexpr const char* kInput = R"({"session_id":"0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"})";

class MessageHook : public test::TempHomeTest {
 protected:
  // Each test starts with one listener perch, mine, whose record holds kInput's session id and
  // which has a ready file.
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = common::perch_dir("mine").value();
    fs::create_directories(dir_);
    ASSERT_TRUE(common::write_info(
        dir_, common::InfoJson::make("mine", "listen", 1, "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b",
                                     common::PerchState::Listener, std::nullopt, std::nullopt)));
    ASSERT_TRUE(util::touch_file(dir_ / "ready"));
  }
  // The flag file whose presence says this perch may have messages waiting.
  fs::path flag() const { return dir_ / ".has-messages"; }
  fs::path dir_;
};

TEST_F(MessageHook, DrainsAndAnswersInTheEventsOwnName) {
  ASSERT_TRUE(common::spool_message("mine", "peer", "hello", common::vurnery_dir().value()));
  const std::string out = message_hook_output(MessageHookEvent::UserPromptSubmit, kInput);
  ASSERT_FALSE(out.empty());
  // The output ends with a newline after the single JSON object.
  EXPECT_EQ(out.back(), '\n');
  const json j = json::parse(out);
  EXPECT_EQ(j["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_EQ(j["hookSpecificOutput"]["additionalContext"],
            "<vurn_messages>\n<EVENT type=\"msg\" from=\"peer\">hello</EVENT>\n</vurn_messages>");
  EXPECT_FALSE(util::exists(flag()));
  // The spool is now empty, so a second call prints nothing at all rather than an empty block.
  EXPECT_EQ(message_hook_output(MessageHookEvent::UserPromptSubmit, kInput), "");
}

TEST_F(MessageHook, AFailedDrainRaisesTheFlagAgain) {
  // A spool that SQLite cannot read: the drain fails after the flag went.
  ASSERT_TRUE(util::write_file(dir_ / "spool.db", std::string(4096, 'x')));
  ASSERT_TRUE(util::touch_file(flag()));
  // An unreadable spool yields empty output instead of an error, and the flag is put back so that
  // a later hook tries again.
  EXPECT_EQ(message_hook_output(MessageHookEvent::PreToolUse, kInput), "");
  EXPECT_TRUE(util::exists(flag()));
}

TEST_F(MessageHook, AFlagWithNothingWaitingPrintsNothingAndClearsIt) {
  ASSERT_TRUE(common::spool_message("mine", "peer", "old", common::vurnery_dir().value()));
  ASSERT_TRUE(common::drain_all("mine", common::vurnery_dir().value()));
  // Spooling raised the flag and draining straight through the store left it up, which gives a
  // flag with nothing behind it.
  ASSERT_TRUE(util::exists(flag()));
  EXPECT_EQ(message_hook_output(MessageHookEvent::PreToolUse, kInput), "");
  EXPECT_FALSE(util::exists(flag()));
}

// A hook takes only what waits for its own session's perch, whatever waits
// for the others; a session with no perch takes nothing.
TEST_F(MessageHook, TakesOnlyItsOwnPerchsMessages) {
  const fs::path root = common::vurnery_dir().value();
  const fs::path other = common::perch_dir("other").value();
  fs::create_directories(other);
  ASSERT_TRUE(common::write_info(
      other, common::InfoJson::make("other", "listen", 1, "1f2e3d4c-0000-4000-8000-000000000000",
                                    common::PerchState::Listener, std::nullopt, std::nullopt)));
  ASSERT_TRUE(util::touch_file(other / "ready"));
  ASSERT_TRUE(common::spool_message("other", "peer", "for the other", root));
  ASSERT_TRUE(common::spool_message("mine", "peer", "for me", root));

  // This session id is in no perch's record, so it must take nothing while both perches have
  // messages waiting.
  const std::string stranger = R"({"session_id":"99999999-9999-4999-8999-999999999999"})";
  for (int n = 0; n < 2; ++n) {  // the second time from the remembered miss
    EXPECT_EQ(message_hook_output(MessageHookEvent::PreToolUse, stranger), "");
  }
  const std::string out = message_hook_output(MessageHookEvent::PreToolUse, kInput);
  EXPECT_NE(out.find("for me"), std::string::npos) << out;
  EXPECT_EQ(out.find("for the other"), std::string::npos) << out;
  // The other perch keeps both its message and its flag, showing that only the matching perch's
  // spool was drained.
  EXPECT_EQ(common::pending_count("mine", root), 0);
  EXPECT_EQ(common::pending_count("other", root), 1);
  EXPECT_TRUE(util::exists(other / ".has-messages"));
}

// A subagent's tool calls carry `agent_id` beside the main session's id:
// whatever they were handed would reach only the subagent's context, so
// they take nothing and leave the flag up for the main agent's next hook.
TEST_F(MessageHook, ASubagentsHookLeavesTheMessagesToTheMainAgent) {
  ASSERT_TRUE(
      common::spool_message("mine", "peer", "for the main agent", common::vurnery_dir().value()));
  const std::string sid = "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  // Any agent_id that is not null marks a subagent, whatever its JSON type: a hex string, an empty
  // string, a number or an object.
  for (const char* agent : {R"("a1b2c3d4e5f6a7b8c")", R"("")", "7", R"({"id":"x"})"}) {
    for (const auto event : {MessageHookEvent::PreToolUse, MessageHookEvent::UserPromptSubmit}) {
      const std::string input = R"({"session_id":")" + sid + R"(","agent_id":)" + agent +
                                R"(,"agent_type":"general-purpose","tool_name":"Bash"})";
      EXPECT_EQ(message_hook_output(event, input), "") << input;
    }
  }
  // Every combination of agent and event was refused, and the flag and the single message are
  // still in place.
  EXPECT_TRUE(util::exists(flag()));
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()), 1);

  // A null `agent_id` names no subagent.
  const std::string main_input = R"({"session_id":")" + sid + R"(","agent_id":null})";
  const std::string out = message_hook_output(MessageHookEvent::PreToolUse, main_input);
  EXPECT_NE(out.find("for the main agent"), std::string::npos) << out;
  // The main agent's call drained the message, so a repeat call finds nothing left.
  EXPECT_EQ(message_hook_output(MessageHookEvent::PreToolUse, main_input), "");
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()), 0);
}

}  // namespace
}  // namespace vurn::hooks
