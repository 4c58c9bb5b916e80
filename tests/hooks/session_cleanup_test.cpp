/*
 * Tests cleanup_session, which takes down the perches of one session and returns their ids, and
 * the vurn cleanup-session command that runs it. A perch is selected when its info.json contains
 * the literal text that session_match_text builds, "session_id":"<id>". Only compact records
 * therefore match, and selects_perches refuses up front any id that could break out of the quoted
 * value. Listener and live perches are soft-stopped: the ready file goes, the record stays, and
 * the inbox and flag are emptied. Working perches and unparseable records are removed, and Psyche
 * perches are spared. Each cleaned id gets one status line on standard error, and the session
 * cache is cleared even when nothing is selected.
 */
#include "hooks/session_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/test_child.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::PerchState;
using common::PidValue;

constexpr const char* kSession = "3e5d7c9b-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

// The exact line print_status_line writes for a cleaned id. It holds the cyan colour code, the
// symbol, CLEANED: and the id, then a reset code and a newline.
std::string status_line(const std::string& id) {
  return "\x1b[36m\u2716 CLEANED:" + id + " (session cleanup)\x1b[0m\n";
}

TEST(SessionMatch, TheCompactKeyAndTheIdExactly) {
  EXPECT_EQ(session_match_text("sess-A"), R"("session_id":"sess-A")");
  struct Case {
    const char* sid;
    bool selects;
  };
  // Ids with a quote, backslash, newline, tab or the raw bytes of the last case select nothing,
  // and neither does the empty id. Non-ASCII letters are accepted.
  const Case cases[] = {
      {"sess-A", true},       {kSession, true},
      {"ünïcode", true},      {"", false},
      {"a\"b", false},        {"x\",\"state\":\"working", false},
      {"back\\slash", false}, {"line\nbreak", false},
      {"tab\there", false},   {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(selects_perches(c.sid), c.selects) << c.sid;
}

TEST(StatusLine, CyanSymbolTextReset) {
  testing::internal::CaptureStderr();
  print_status_line("\u2716", "CLEANED:alpha (session cleanup)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), status_line("alpha"));
}

class SessionCleanup : public test::PerchHome {
 protected:
  // Captures standard error around cleanup_session so that tests can compare the status lines. err
  // is filled only when a pointer is given.
  std::vector<std::string> clean(const std::optional<std::string>& sid,
                                 std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    auto cleaned = cleanup_session(sid);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = text;
    return cleaned;
  }
  static fs::path dir_of(const std::string& id) { return common::perch_dir(id).value(); }
  static bool ready(const std::string& id) { return util::exists(dir_of(id) / "ready"); }
};

TEST_F(SessionCleanup, EachStateIsTakenDownItsOwnWay) {
  add({.id = "alpha-psyche", .state = PerchState::Psyche, .session = "sess-A"});
  add({.id = "listener", .session = "sess-A"});
  add({.id = "worker", .state = PerchState::Working, .session = "sess-A"});
  add({.id = "selfish", .state = PerchState::Live, .session = "sess-A"});
  add({.id = "other-listener", .session = "sess-B"});
  // sess-AB begins with sess-A, but the closing quote in the match text keeps it from being
  // selected.
  add({.id = "prefix", .session = "sess-AB"});
  ASSERT_TRUE(util::write_file(dir_of("listener") / ".has-messages", ""));
  fs::create_directories(dir_of("listener") / "inbox");
  ASSERT_TRUE(util::write_file(dir_of("listener") / "inbox" / "1.msg", "m"));
  // A record that does not parse but names the session, and one written
  // with another layout, which does not match.
  fs::create_directories(dir_of("broken"));
  ASSERT_TRUE(
      util::write_file(dir_of("broken") / "info.json", R"({"session_id":"sess-A","state":)"));
  fs::create_directories(dir_of("pretty"));
  ASSERT_TRUE(util::write_file(dir_of("pretty") / "info.json",
                               "{\n  \"vurn_id\": \"pretty\",\n  \"session_id\": \"sess-A\"\n}"));
  ASSERT_TRUE(util::touch_file(dir_of("pretty") / "ready"));
  // A plain file at the top of the data directory that holds the match text is not a perch and
  // must be left alone.
  ASSERT_TRUE(
      util::write_file(common::vurnery_dir().value() / "stray-file", R"("session_id":"sess-A")"));

  std::string err;
  auto cleaned = clean("sess-A", &err);
  std::sort(cleaned.begin(), cleaned.end());
  // Only exact matches in compact records are cleaned. The Psyche is spared, pretty has a space
  // after each colon, and prefix and other-listener belong to other sessions.
  EXPECT_EQ(cleaned, (std::vector<std::string>{"broken", "listener", "selfish", "worker"}));
  for (const std::string& id : cleaned) {
    EXPECT_NE(err.find(status_line(id)), std::string::npos) << id << ": " << err;
  }
  // Exactly one line is written per cleaned perch, and nothing else.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;

  // Soft-stopped: out of service, record and spool kept.
  for (const char* id : {"listener", "selfish"}) {
    EXPECT_FALSE(ready(id)) << id;
    EXPECT_TRUE(common::read_info(dir_of(id))) << id;
  }
  // The soft stop also empties the listener's inbox and drops its flag while its record stays.
  EXPECT_FALSE(util::exists(dir_of("listener") / ".has-messages"));
  EXPECT_FALSE(util::exists(dir_of("listener") / "inbox" / "1.msg"));
  EXPECT_FALSE(util::exists(dir_of("worker")));
  EXPECT_FALSE(util::exists(dir_of("broken")));
  // Untouched.
  for (const char* id : {"alpha-psyche", "other-listener", "prefix", "pretty"}) {
    EXPECT_TRUE(ready(id)) << id;
  }
  EXPECT_TRUE(common::read_info(dir_of("alpha-psyche")));
  EXPECT_TRUE(util::exists(common::vurnery_dir().value() / "stray-file"));
}

TEST_F(SessionCleanup, ASessionNobodyNamesTouchesNothing) {
  add({.id = "alpha-psyche", .state = PerchState::Psyche, .session = "sess-A"});
  add({.id = "other-listener", .session = "sess-B"});
  add({.id = "unnamed", .session = ""});
  add({.id = "quoted", .session = "a"});

  struct Case {
    const char* what;
    std::optional<std::string> argument;
    std::optional<std::string> variable;
  };
  // An empty argument does not fall back to the variable, and an empty variable counts as no
  // session at all.
  const Case cases[] = {
      {"another session", "sess-Z", std::nullopt},
      {"no argument and no variable", std::nullopt, std::nullopt},
      {"an empty argument", "", "sess-B"},
      {"an empty variable", std::nullopt, ""},
      // It would match the record of session "a" across its state field.
      {"an id with a quote", "a\",\"state\":\"listener", std::nullopt},
  };
  for (const Case& c : cases) {
    env.set("VURN_SESSION_ID", c.variable);
    const fs::path cache = common::session_cache_path().value();
    // A cache file is written before each case to show that it is removed even when no perch is
    // selected.
    ASSERT_TRUE(util::write_file(cache, "{}"));
    std::string err;
    EXPECT_TRUE(clean(c.argument, &err).empty()) << c.what;
    EXPECT_EQ(err, "") << c.what;
    EXPECT_FALSE(util::exists(cache)) << c.what << ": the session cache is cleared all the same";
    for (const char* id : {"alpha-psyche", "other-listener", "unnamed", "quoted"}) {
      EXPECT_TRUE(ready(id)) << c.what << ": " << id;
    }
  }

  // Without an argument the session variable names the session.
  env.set("VURN_SESSION_ID", "sess-B");
  // With no argument, the variable's session is used, and its one listener is cleaned.
  EXPECT_EQ(clean(std::nullopt), std::vector<std::string>{"other-listener"});
  EXPECT_FALSE(ready("other-listener"));
}

TEST_F(SessionCleanup, OnlyThePerchsOwnPollIsEnded) {
  // A pid now held by another program is left running.
  auto other = test::TestChild::start(test::bin_path("chain_helper"), {"--sleep", "120"});
  ASSERT_TRUE(other);
  // The record names a running process that is not a vurn poll, so cleanup must not end it.
  add({.id = "reused", .pid = PidValue::number(other->pid()), .session = kSession});
  // A vurn program that is not this perch's poll.
  test::TempDir bin;
  // The copy's name starts with vurn and carries this platform's executable extension. A check by
  // program name alone would take it for a poll.
  const fs::path vurn_named =
      bin.path() / ("vurn" + util::to_utf8(util::current_exe().extension()));
  fs::copy_file(test::bin_path("chain_helper"), vurn_named);
  auto not_a_poll = test::TestChild::start(vurn_named, {"--sleep", "120"});
  ASSERT_TRUE(not_a_poll);
  add({.id = "vurn-not-poll", .pid = PidValue::number(not_a_poll->pid()), .session = kSession});
  // This process itself, and a pid of nobody.
  add({.id = "itself", .pid = PidValue::number(own_session()), .session = kSession});
  // A working perch whose recorded pid belongs to no process is still removed.
  add({.id = "ghost",
       .state = PerchState::Working,
       .pid = PidValue::number(0xFFFFFFF0u),
       .session = kSession});

  auto cleaned = clean(kSession);
  std::sort(cleaned.begin(), cleaned.end());
  // All four perches are cleaned in the store, yet both child processes are still alive
  // afterwards.
  EXPECT_EQ(cleaned, (std::vector<std::string>{"ghost", "itself", "reused", "vurn-not-poll"}));
  EXPECT_TRUE(util::is_process_alive(other->pid()));
  EXPECT_TRUE(util::is_process_alive(not_a_poll->pid()));
  EXPECT_FALSE(ready("reused"));
  EXPECT_FALSE(util::exists(dir_of("ghost")));
}

// The built vurn's `cleanup-session` with a real listener: a running
// `vurn poll` holding a perch of the session.
TEST_F(SessionCleanup, TheCommandEndsTheListenerRemovesTheWorkerAndSparesThePsyche) {
  auto poll = test::TestChild::start(test::bin_path("vurn"),
                                     {"poll", "listener", "--session-id", kSession});
  ASSERT_TRUE(poll);
  const auto root = common::vurnery_dir().value();
  // The poll registers itself asynchronously. The test checks every 10 ms, for up to 60 seconds,
  // until both the pid lookup and the record name the child.
  ASSERT_TRUE(test::eventually(
      60s,
      [&] {
        return common::lookup_pid("listener", root) == poll->pid() &&
               common::read_info(dir_of("listener"));
      },
      10ms))
      << "the poll never registered";
  ASSERT_EQ(common::read_info(dir_of("listener"))->pid, PidValue::number(poll->pid()));
  add({.id = "listener-w1", .state = PerchState::Working, .session = kSession});
  // Its recorded pid is this test's own: ending it would end the test.
  add({.id = "listener-psyche",
       .state = PerchState::Psyche,
       .pid = PidValue::number(own_session()),
       .session = kSession});

  const auto r = vurn({"cleanup-session", kSession});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The two perches may be cleaned in either order, so the expected text follows whichever line
  // comes first. The trailing space keeps CLEANED:listener from matching inside
  // CLEANED:listener-w1.
  const bool listener_first = r.err.find("CLEANED:listener ") < r.err.find("CLEANED:listener-w1");
  EXPECT_EQ(r.err, listener_first ? status_line("listener") + status_line("listener-w1")
                                  : status_line("listener-w1") + status_line("listener"));
  EXPECT_EQ(poll->wait(), 0) << "ended by the clean-up, through its own release";
  EXPECT_FALSE(ready("listener"));
  EXPECT_TRUE(common::read_info(dir_of("listener")));
  EXPECT_FALSE(util::exists(dir_of("listener-w1")));
  EXPECT_TRUE(ready("listener-psyche"));

  // Run again, as a second SessionEnd would: the soft-stopped perch is
  // reported again and nothing fails.
  const auto again = vurn({"cleanup-session", kSession});
  EXPECT_EQ(again.exit_code, 0);
  // Only the listener is reported again: the worker's perch is gone and the Psyche is still
  // spared.
  EXPECT_EQ(again.err, status_line("listener"));
  // A malformed id is no error either.
  const auto bad = vurn({"cleanup-session", ""});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "");
}

}  // namespace
}  // namespace vurn::hooks
