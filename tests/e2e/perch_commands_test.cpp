// The built vurn's list, whoami, stop, list-working, reboot and kwt-setup
// against a throwaway data home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "support/eventually.h"
#include "support/poll_registered.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/text_of.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PerchState;
using common::PidValue;

class PerchCommands : public test::PerchHome {};

TEST_F(PerchCommands, ListWithNoPerchesSaysSo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "--online"}}) {
    const auto r = vurn(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::lines_of(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("no"), std::string::npos) << r.out;
  }
}

TEST_F(PerchCommands, ListShowsEveryReadablePerchAndOnlineFilters) {
  const std::uint32_t alive = own_session();
  add({.id = "beta",
       .state = PerchState::Live,
       .pid = PidValue::number(alive),
       .session = "sid-b"});
  add({.id = "alpha", .pid = PidValue::text("BUSY")});
  add({.id = "gone", .pid = PidValue::number(alive), .ready = false});
  const auto broken = common::perch_dir("broken").value();
  fs::create_directories(broken);
  ASSERT_TRUE(util::write_file(broken / "info.json", "{not valid json"));

  const auto all = vurn({"list"});
  EXPECT_EQ(all.exit_code, 0);
  const auto lines = test::lines_of(all.out);
  ASSERT_EQ(lines.size(), 4u) << all.out;
  EXPECT_TRUE(lines[0].starts_with("ID ")) << lines[0];
  for (const char* column : {"STATE", "ONLINE", "PID", "SESSION", "STARTED"}) {
    EXPECT_NE(lines[0].find(column), std::string::npos) << column;
  }
  EXPECT_TRUE(lines[1].starts_with("alpha ")) << lines[1];
  EXPECT_NE(lines[1].find(" yes "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" BUSY "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("beta ")) << lines[2];
  EXPECT_NE(lines[2].find(" live "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" sid-b "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("gone ")) << lines[3];
  EXPECT_NE(lines[3].find(" no "), std::string::npos) << lines[3];
  // Columns line up: the state column starts at the same place on every line.
  const size_t state_at = lines[0].find("STATE");
  EXPECT_EQ(lines[1].find("listener"), state_at);
  EXPECT_EQ(lines[2].find("live"), state_at);

  const auto online = vurn({"list", "--online"});
  const auto online_lines = test::lines_of(online.out);
  ASSERT_EQ(online_lines.size(), 3u) << online.out;
  EXPECT_TRUE(online_lines[1].starts_with("alpha "));
  EXPECT_TRUE(online_lines[2].starts_with("beta "));
}

// Messages sent to an id that no perch registered (a typo) wait in a spool
// without a record: `list` shows them rather than "no perches", until a
// perch of that id takes them up.
TEST_F(PerchCommands, ListShowsMessagesWaitingForAnIdNobodyRegistered) {
  const auto root = common::vurnery_dir().value();
  ASSERT_TRUE(common::spool_message("alic", "me", "one", root));
  ASSERT_TRUE(common::spool_message("alic", "me", "two", root));
  // A spool without a record whose messages were all handed out, and one
  // that is no database: nothing waits in either that anybody could show.
  ASSERT_TRUE(common::spool_message("read", "me", "seen", root));
  ASSERT_TRUE(common::drain_all("read", root));
  fs::create_directories(common::perch_dir("garbled").value());
  ASSERT_TRUE(util::write_file(common::perch_dir("garbled").value() / "spool.db", "xx"));

  const auto alone = vurn({"list"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(test::lines_of(alone.out),
            (std::vector<std::string>{
                "ID    STATE        ONLINE  PID  SESSION  STARTED",
                "alic  (no record)  no      -    -        -",
                "alic: no perch record; 2 message(s) wait in its spool until `vurn setup alic` or "
                "`vurn poll alic` registers it",
            }))
      << alone.out;
  EXPECT_EQ(vurn({"list", "--online"}).out, "no online perches\n");

  // Among recorded perches it takes its place in id order.
  add({.id = "bob"});
  add({.id = "alice"});
  const auto lines = test::lines_of(vurn({"list"}).out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].starts_with("alic ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("alice ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("bob ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("alic: no perch record; 2 message(s)")) << lines[4];

  // Once the id is set up it is a perch like the others.
  ASSERT_EQ(vurn({"setup", "alic"}).exit_code, 0);
  const auto set_up = test::lines_of(vurn({"list"}).out);
  ASSERT_EQ(set_up.size(), 4u);
  EXPECT_NE(set_up[1].find(" listener "), std::string::npos) << set_up[1];
}

// A perch set up or polled from a Claude Code session records that
// session's id (VURN_SESSION_ID), so the session finds it again by id when
// it is resumed in a new process; an id of another shape is not taken.
TEST_F(PerchCommands, SetupAndPollRecordTheCallingSessionsId) {
  const std::string sid = "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  const auto session_of = [](const std::string& id) {
    return common::read_info(common::perch_dir(id).value())->session_id;
  };
  env.set("VURN_SESSION_ID", sid);
  ASSERT_EQ(vurn({"setup", "set"}).exit_code, 0);
  ASSERT_EQ(vurn({"poll", "polled", "--pulse-interval", "0"}).exit_code, 0);
  EXPECT_EQ(session_of("set"), sid);
  EXPECT_EQ(session_of("polled"), sid);
  // --session-id still wins.
  ASSERT_EQ(vurn({"poll", "given", "--pulse-interval", "0", "--session-id", "mine"}).exit_code, 0);
  EXPECT_EQ(session_of("given"), "mine");

  // An existing record set up again from a session becomes that session's,
  // with its Claude Code process.
  add({.id = "older", .session = "sid-before", .parent_pid = 4294967294u});
  ASSERT_EQ(vurn({"setup", "older"}).exit_code, 0);
  EXPECT_EQ(session_of("older"), sid);
  EXPECT_EQ(common::read_info(common::perch_dir("older").value())->parent_pid, own_session());

  // Found again by the session id alone, whatever process asks.
  const auto who = vurn({"whoami"});
  EXPECT_EQ(who.exit_code, 0) << who.err;

  env.set("VURN_SESSION_ID", "not-a-session-id");
  ASSERT_EQ(vurn({"setup", "other"}).exit_code, 0);
  EXPECT_EQ(session_of("other").size(), 36u);
  EXPECT_NE(session_of("other"), sid);
  ASSERT_EQ(vurn({"setup", "older"}).exit_code, 0);
  EXPECT_EQ(session_of("older"), sid);
}

TEST_F(PerchCommands, WhoamiFindsTheSessionsPerch) {
  const auto none = vurn({"whoami"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no perch belongs to this session"), std::string::npos) << none.err;

  add({.id = "other", .parent_pid = 1});
  add({.id = "mine", .parent_pid = own_session()});
  const auto by_process = vurn({"whoami"});
  EXPECT_EQ(by_process.exit_code, 0) << by_process.err;
  EXPECT_EQ(by_process.out, "mine\n");

  // The session variable wins when a record names that session.
  add({.id = "named", .session = "11111111-2222-3333-4444-555555555555"});
  env.set("VURN_SESSION_ID", "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(vurn({"whoami"}).out, "named\n");
}

TEST_F(PerchCommands, StopRefusesBadAndUnknownIds) {
  for (const char* bad : {"..", "a/b", "c:d"}) {
    const auto r = vurn({"stop", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find("invalid perch id"), std::string::npos) << r.err;
    EXPECT_EQ(test::lines_of(r.err).size(), 1u) << r.err;
  }
  const auto unknown = vurn({"stop", "ghost"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("no perch named 'ghost'"), std::string::npos) << unknown.err;
  EXPECT_FALSE(fs::exists(common::perch_dir("ghost").value()));

  add({.id = "a"});
  EXPECT_EQ(vurn({"stop", "a", "--all"}).exit_code, 2);
  EXPECT_TRUE(util::exists(common::perch_dir("a").value() / "ready"));

  const auto no_session = vurn({"stop"});
  EXPECT_EQ(no_session.exit_code, 1);
  EXPECT_NE(no_session.err.find("no perch belongs to this session"), std::string::npos);
  EXPECT_TRUE(util::exists(common::perch_dir("a").value() / "ready"));
}

// Processes for the stop tests: real listeners (`vurn poll`), and copies of
// the sleeping helper under a vurn name and under another name.
class StopListeners : public test::PerchHome {
 protected:
  fs::path copy_helper(const std::string& name) {
    fs::path p = bin_dir_.path() / util::u8path(name);
    p += util::current_exe().extension();
    fs::copy_file(test::bin_path("chain_helper"), p);
    return p;
  }
  std::unique_ptr<test::TestChild> sleeper(const fs::path& exe) {
    return test::TestChild::start(exe, {"--sleep", "120"});
  }
  /// `vurn poll <args>`, once its listener is registered.
  std::unique_ptr<test::StreamingChild> listener(const std::vector<std::string>& args) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto child = test::StreamingChild::start(test::bin_path("vurn"), full);
    if (!child) return nullptr;
    if (!test::poll_registered(*child, args.front(), std::chrono::seconds(30))) {
      ADD_FAILURE() << "poll did not register: " << child->err_text();
      return nullptr;
    }
    return child;
  }
  /// Points the record and the registry row of `id` at `pid`.
  fs::path claim(const std::string& id, std::uint32_t pid) {
    const fs::path dir = add({.id = id, .pid = PidValue::number(pid)});
    auto db = common::registry_open(common::vurnery_dir().value());
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->execute(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
        {id, "127.0.0.1:9", pid, "now"}));
    return dir;
  }
  test::TempDir bin_dir_;
};

TEST_F(StopListeners, EndsThePerchsListenerAndSoftStopsItsPerch) {
  auto poll = listener({"alpha"});
  ASSERT_TRUE(poll);
  const auto dir = common::perch_dir("alpha").value();
  ASSERT_TRUE(util::write_file(dir / ".has-messages", ""));

  const auto r = vurn({"stop", "alpha"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Ended by the stop, through its own release (exit 0): a stream poll
  // never ends by itself, so it is waited for only when the stop says so.
  ASSERT_EQ(r.out, "stopped alpha (ended listener " + std::to_string(poll->pid()) + ")\n");
  EXPECT_EQ(poll->wait(), 0);
  EXPECT_EQ(common::read_info(dir)->pid, common::PidValue::text("BUSY"));
  EXPECT_FALSE(util::exists(dir / "ready"));
  EXPECT_FALSE(util::exists(dir / ".has-messages"));
  EXPECT_TRUE(common::read_info(dir));
  EXPECT_EQ(common::lookup_pid("alpha", common::vurnery_dir().value()), std::nullopt);
}

// Sixteen polls of one id, of which the records name one: the stop ends
// every one of them through its release, and none comes back to register
// again.
TEST_F(StopListeners, EndsEveryPollOfTheIdNotOnlyTheRecordedOne) {
  constexpr int kPolls = 16;
  std::vector<std::unique_ptr<test::StreamingChild>> polls;
  for (int n = 0; n < kPolls; ++n) {
    polls.push_back(listener({"many"}));
    ASSERT_TRUE(polls.back());
  }
  const auto r = vurn({"stop", "many"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& poll : polls) {
    EXPECT_NE(r.out.find("ended listener " + std::to_string(poll->pid())), std::string::npos)
        << r.out;
    // One the stop missed is ended when the test lets go of it.
    EXPECT_EQ(poll->wait_for(std::chrono::seconds(60)), std::optional<int>(0))
        << poll->pid() << " still runs after: " << r.out;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(common::lookup_pid("many", common::vurnery_dir().value()), std::nullopt);
  EXPECT_FALSE(util::exists(common::perch_dir("many").value() / "ready"));
}

// A record and row that name a process other than this perch's listener:
// another perch's listener, a program whose name begins with "vurn", a pid
// handed to another program. The stop says so in its one line, ends
// nothing, and takes the perch out of service all the same.
TEST_F(StopListeners, LeavesEveryOtherProcessRunning) {
  auto beta = listener({"beta"});
  ASSERT_TRUE(beta);
  const fs::path lookalike_exe = copy_helper("vurn-listener");
  auto lookalike = sleeper(lookalike_exe);
  auto other = sleeper(test::bin_path("chain_helper"));
  ASSERT_TRUE(lookalike && other);

  const std::vector<std::pair<std::uint32_t, fs::path>> processes = {
      {beta->pid(), test::bin_path("vurn")},
      {lookalike->pid(), lookalike_exe},
      {other->pid(), test::bin_path("chain_helper")},
  };
  for (const auto& [pid, exe] : processes) {
    // A child only being started shows its parent's name for a moment.
    (void)test::eventually(std::chrono::seconds(30), [&] {
      return util::process_name(pid) == util::to_utf8(exe.filename());
    });
    const auto dir = claim("alpha", pid);
    const auto r = vurn({"stop", "alpha"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "stopped alpha (left running: pid " + std::to_string(pid) +
                         " is not this perch's listener: it is '" + util::to_utf8(exe.filename()) +
                         "', not a vurn poll for this id)\n");
    EXPECT_TRUE(util::is_process_alive(pid));
    EXPECT_FALSE(util::exists(dir / "ready"));
  }
  // Beta's own listener is untouched, its row included.
  EXPECT_EQ(common::lookup_pid("beta", common::vurnery_dir().value()), beta->pid());
}

TEST_F(StopListeners, AllStopsEveryPerch) {
  auto first = listener({"one"});
  auto second = listener({"two", "listen", "--live"});
  ASSERT_TRUE(first && second);
  add({.id = "three", .state = PerchState::Psyche});
  const std::vector<fs::path> dirs = {common::perch_dir("one").value(),
                                      common::perch_dir("two").value(),
                                      common::perch_dir("three").value()};

  const auto r = vurn({"stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  ASSERT_EQ(lines[0], "stopped one (ended listener " + std::to_string(first->pid()) + ")");
  EXPECT_EQ(lines[1], "stopped three");
  ASSERT_EQ(lines[2], "stopped two (ended listener " + std::to_string(second->pid()) + ")");
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
  for (const fs::path& dir : dirs) EXPECT_FALSE(util::exists(dir / "ready")) << dir;

  const auto again = vurn({"stop", "--all"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(test::lines_of(again.out).size(), 3u);
}

TEST_F(PerchCommands, StopWithoutIdStopsTheSessionsOwnPerch) {
  const auto mine = add({.id = "mine", .parent_pid = own_session()});
  const auto other = add({.id = "other", .parent_pid = 1});
  const auto r = vurn({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped mine\n");
  EXPECT_FALSE(util::exists(mine / "ready"));
  EXPECT_TRUE(util::exists(other / "ready"));
}

TEST_F(PerchCommands, ListWorkingShowsWorkersAllOrOfOneSelf) {
  add({.id = "boss", .state = PerchState::Live});
  add({.id = "boss-w1"});
  add({.id = "boss-w2", .state = PerchState::Capsule});
  add({.id = "other-w1"});
  add({.id = "task", .state = PerchState::Working});
  add({.id = "my-widget"});

  const auto first_words = [](const std::string& out) {
    std::vector<std::string> ids;
    for (const auto& line : test::lines_of(out)) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
  };
  const auto all = vurn({"list-working"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(first_words(all.out),
            (std::vector<std::string>{"ID", "boss-w1", "boss-w2", "other-w1", "task"}));
  const auto of_boss = vurn({"list-working", "boss"});
  EXPECT_EQ(first_words(of_boss.out), (std::vector<std::string>{"ID", "boss-w1", "boss-w2"}));

  const auto none = vurn({"list-working", "nobody"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(test::lines_of(none.out).size(), 1u);
  EXPECT_NE(none.out.find("no working perches"), std::string::npos) << none.out;
  EXPECT_EQ(vurn({"list-working", "a/b"}).exit_code, 2);
}

TEST_F(PerchCommands, RebootStopsAndPrintsThePollCommand) {
  const auto dir = add({.id = "agent", .state = PerchState::Live, .parent_pid = own_session()});
  add({.id = "agent-psyche", .state = PerchState::Psyche});

  const auto own = vurn({"reboot"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  const auto lines = test::lines_of(own.out);
  ASSERT_EQ(lines.size(), 3u) << own.out;
  EXPECT_EQ(lines[0], "stopped agent");
  EXPECT_NE(lines[1].find("vurn poll agent listen --live"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2],
            "for a full restart of the live agent, Psyche included: vurn live stop agent && "
            "vurn live revive agent");
  EXPECT_FALSE(util::exists(dir / "ready"));

  const auto psyche = vurn({"reboot", "agent-psyche"});
  EXPECT_EQ(psyche.exit_code, 0);
  EXPECT_NE(psyche.out.find("vurn poll agent-psyche listen --psyche\n"), std::string::npos)
      << psyche.out;

  EXPECT_EQ(vurn({"reboot", "ghost"}).exit_code, 1);
  EXPECT_EQ(vurn({"reboot", ".."}).exit_code, 2);
}

TEST_F(PerchCommands, KwtSetupIsNotSupported) {
  const auto r = vurn({"kwt-setup"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::lines_of(r.err).size(), 1u);
  EXPECT_NE(r.err.find("not supported"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vurn
