// The built vurn's hook commands, fed hook JSON on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/perch_home.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/hook_input.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

/// A Bash tool call of the session, with a field a later Claude Code may add.
std::string tool_call_input() {
  return test::hook_input(kSession, {{"tool_name", "Bash"},
                                     {"tool_input", {{"command", "ls"}}},
                                     {"a_field_from_a_later_version", true}});
}

class MessageHooks : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    mine_ = add({.id = "mine", .parent_pid = own_session()});
  }
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    const auto r =
        deferred ? common::spool_message_deferred("mine", from, body, common::vurnery_dir().value())
                 : common::spool_message("mine", from, body, common::vurnery_dir().value());
    ASSERT_TRUE(r) << r.error().message;
  }
  std::int64_t waiting() {
    auto n = common::pending_count("mine", common::vurnery_dir().value());
    return n ? *n : -1;
  }
  fs::path mine_;
};

TEST_F(MessageHooks, HookCheckHandsAllWaitingMessagesOverOnce) {
  spool("alpha", "first \"quoted\"");
  spool("", "second\nline");
  spool("beta", "third & last", /*deferred=*/true);

  const auto r = vurn({"hook-check"}, tool_call_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const json j = json::parse(r.out);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 1u);
  const json& specific = j.at("hookSpecificOutput");
  EXPECT_EQ(specific.at("hookEventName"), "PreToolUse");
  EXPECT_FALSE(specific.contains("permissionDecision"));
  EXPECT_EQ(specific.at("additionalContext").get<std::string>(),
            "<vurn_messages>\n"
            "<EVENT type=\"msg\" from=\"alpha\">first &quot;quoted&quot;</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">second<br>line</EVENT>\n"
            "<EVENT type=\"msg\" from=\"beta\">third &amp; last</EVENT>\n"
            "</vurn_messages>");
  EXPECT_EQ(waiting(), 0);
  EXPECT_FALSE(util::exists(mine_ / ".has-messages"));

  const auto again = vurn({"hook-check"}, tool_call_input());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
}

TEST_F(MessageHooks, HookPromptAnswersAsUserPromptSubmit) {
  spool("alpha", "hi");
  const auto r = vurn({"hook-prompt"}, tool_call_input());
  EXPECT_EQ(r.exit_code, 0);
  const json j = json::parse(r.out);
  EXPECT_EQ(j["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_EQ(j["hookSpecificOutput"]["additionalContext"],
            "<vurn_messages>\n<EVENT type=\"msg\" from=\"alpha\">hi</EVENT>\n</vurn_messages>");
}

TEST_F(MessageHooks, UnusableInputPrintsNothingAndTouchesNothing) {
  spool("alpha", "stays");
  for (const std::string& input :
       {std::string(), std::string("not json"), std::string("[1,2]"), std::string("{\"a\":")}) {
    for (const char* hook : {"hook-check", "hook-prompt"}) {
      const auto r = vurn({hook}, input);
      EXPECT_EQ(r.exit_code, 0) << hook << " " << input;
      EXPECT_EQ(r.out, "") << hook << " " << input;
      EXPECT_EQ(r.err, "") << hook << " " << input;
    }
  }
  EXPECT_EQ(waiting(), 1);
  EXPECT_TRUE(util::exists(mine_ / ".has-messages"));
}

TEST_F(MessageHooks, FindsThePerchBySessionIdFirst) {
  // A record naming the session wins over the perch of the session process.
  const auto named = add({.id = "named", .session = kSession});
  ASSERT_TRUE(common::spool_message("named", "x", "for named", common::vurnery_dir().value()));
  spool("x", "for mine");

  const auto r = vurn({"hook-check"}, tool_call_input());
  const json j = json::parse(r.out);
  EXPECT_NE(j["hookSpecificOutput"]["additionalContext"].get<std::string>().find("for named"),
            std::string::npos);
  EXPECT_EQ(waiting(), 1);

  // No session id: the session process decides.
  const auto bare = vurn({"hook-check"}, "{}");
  EXPECT_NE(bare.out.find("for mine"), std::string::npos) << bare.out;
  EXPECT_EQ(waiting(), 0);
}

TEST_F(MessageHooks, AnotherSessionsMessagesStayWhereTheyAre) {
  add({.id = "theirs", .parent_pid = 1});
  ASSERT_TRUE(common::spool_message("theirs", "x", "not for me", common::vurnery_dir().value()));
  const auto r = vurn({"hook-check"}, tool_call_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(common::pending_count("theirs", common::vurnery_dir().value()).value_or(-1), 1);
}

TEST_F(MessageHooks, NoPerchOrBrokenSpoolPrintsNothing) {
  // The session's perch is out of service: no perch belongs to the session.
  spool("alpha", "waiting");
  fs::remove(mine_ / "ready");
  auto r = vurn({"hook-check"}, tool_call_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(util::touch_file(mine_ / "ready"));

  // A spool SQLite cannot read: nothing printed, the flag stays for later.
  fs::remove(mine_ / "spool.db");
  for (const char* extra : {"spool.db-wal", "spool.db-shm"}) fs::remove(mine_ / extra);
  ASSERT_TRUE(util::write_file(mine_ / "spool.db", std::string(4096, 'x')));
  ASSERT_TRUE(util::touch_file(mine_ / ".has-messages"));
  r = vurn({"hook-check"}, tool_call_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(util::exists(mine_ / ".has-messages"));
}

class EmptyHome : public test::PerchHome {};

TEST_F(EmptyHome, HooksPrintNothingWithoutPerches) {
  for (const char* hook :
       {"hook-check", "hook-prompt", "hook-subagent-start", "hook-subagent-stop"}) {
    const auto r = vurn({hook}, tool_call_input());
    EXPECT_EQ(r.exit_code, 0) << hook;
    EXPECT_EQ(r.out, "") << hook;
    EXPECT_EQ(r.err, "") << hook;
  }
}

TEST_F(EmptyHome, HooksExitZeroOnAnUnusableDataHome) {
  // The data home is a file: no directory can be made below it.
  const fs::path file = home() / "not-a-dir";
  ASSERT_TRUE(util::write_file(file, "x"));
  env.set("VORQ_HOME", util::to_utf8(file));
  for (const char* hook : {"hook-check", "hook-prompt"}) {
    const auto r = vurn({hook}, tool_call_input());
    EXPECT_EQ(r.exit_code, 0) << hook << r.err;
    EXPECT_EQ(r.out, "") << hook;
  }
}

// A hook that found no perch for its session remembers that for a few
// seconds; a perch the session puts in service meanwhile must not wait for
// that to pass: the message sent right after is handed out by the next hook.
TEST_F(EmptyHome, APerchTheSessionJustSetUpIsSeenByItsNextHook) {
  const std::vector<std::vector<std::string>> starts = {{"setup", "fresh"},
                                                        {"poll", "fresh", "--pulse-interval", "0"}};
  const std::string sessions[] = {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                  "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e"};
  // A hook looks for perches only in a data home that has them.
  ASSERT_TRUE(common::vurnery_dir());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    SCOPED_TRACE(starts[k].front());
    const std::string input = test::hook_input(sessions[k]);
    auto r = vurn({"hook-check"}, input);  // no perch yet: the miss is remembered
    EXPECT_EQ(r.out, "");
    r = vurn(starts[k]);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = vurn({"send", "fresh", "peer"}, "right after the start");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = vurn({"hook-check"}, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("right after the start"), std::string::npos) << r.out;
    fs::remove_all(common::perch_dir("fresh").value());
  }
}

TEST_F(EmptyHome, SubagentHooksAcceptAnyInputQuietly) {
  for (const char* hook : {"hook-subagent-start", "hook-subagent-stop"}) {
    for (const std::string& input :
         {std::string(R"({"session_id":"s","agent_id":"a1","agent_type":"Explore"})"),
          std::string(), std::string("garbage")}) {
      const auto r = vurn({hook}, input);
      EXPECT_EQ(r.exit_code, 0) << hook << " " << input;
      EXPECT_EQ(r.out, "") << hook;
      EXPECT_EQ(r.err, "") << hook;
    }
  }
  EXPECT_FALSE(fs::exists(home() / "vurnery" / ".registry"));
}

}  // namespace
}  // namespace vurn
