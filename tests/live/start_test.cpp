// The start of a live agent with a stand-in wrapper: what it leaves on disk,
// the refusals that keep one wrapper per Self, the revive, the log move, and
// starts racing each other.
#include "live/start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/context_store.h"
#include "live/live_home.h"
#include "live/wrapper_pid_file.h"
#include "store/agent_ids.h"
#include "store/context_paths.h"
#include "store/perches.h"
#include "store/types.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_claude.h"
#include "support/text_of.h"
#include "util/fs.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// relocate_log_file copies a non-empty source to folder/name, creating the folders as needed, and
// then empties the source. A missing or empty source changes nothing. A failed copy leaves the
// source intact.
TEST(RelocateLogFile, MovesOnlyANonEmptyLogAndNeverLosesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> source;  // nothing: no source file
    bool destination_is_directory;      // the copy cannot be made
    std::optional<std::string> destination_after;
    std::optional<std::string> source_after;
  };
  const std::string log = "test log content\nline two\n";
  const Case cases[] = {
      {"a log moves and the source stays, emptied", log, false, log, ""},
      {"no source creates nothing", std::nullopt, false, std::nullopt, std::nullopt},
      {"an empty source changes nothing", "", false, std::nullopt, ""},
      {"a failed copy leaves the source as it was", log, true, std::nullopt, log},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path source = dir.path() / "agent.log";
    const fs::path folder = dir.path() / "store" / "deeper";
    if (c.source) {
      ASSERT_TRUE(util::write_file(source, *c.source));
    }
    // A non-empty directory at the destination path cannot be replaced by a file, so the copy
    // fails.
    if (c.destination_is_directory) fs::create_directories(folder / "agent.log" / "x");
    live::relocate_log_file(source, folder, "agent.log");
    EXPECT_EQ(test::text_of(folder / "agent.log"), c.destination_after) << c.name;
    EXPECT_EQ(test::text_of(source), c.source_after) << c.name;
    // For a missing or empty source not even the destination folder is made, so the emptiness
    // check comes before any folder is created.
    if (!c.source || c.source->empty()) {
      EXPECT_FALSE(fs::exists(folder)) << c.name;
    }
  }
  // An existing destination is replaced.
  test::TempDir dir;
  // The second half shows that a destination file that already exists is overwritten.
  ASSERT_TRUE(util::write_file(dir.path() / "w.log", "new\n"));
  fs::create_directories(dir.path() / "d");
  ASSERT_TRUE(util::write_file(dir.path() / "d" / "a.log", "old old old\n"));
  live::relocate_log_file(dir.path() / "w.log", dir.path() / "d", "a.log");
  EXPECT_EQ(test::text_of(dir.path() / "d" / "a.log"), "new\n");
}

// The time part is the UTC hour and minute of the epoch seconds. 1778423520 mod 86400 is 52320,
// which is 14 hours and 1920 seconds, so 14-32. Epoch 0 gives 00-00.
TEST(PsycheSessionName, NamesThePsycheTheGenerationAndTheUtcTime) {
  // 2026-05-10T14:32:00Z
  EXPECT_EQ(live::psyche_session_name("alpha", 3, 1778423520), "alpha-psyche-3-14-32");
  EXPECT_EQ(live::psyche_session_name("t", 0, 0), "t-psyche-0-00-00");
}

class LiveStart : public test::LiveHome {
 protected:
  // Removing every ready file asks each started wrapper to end. Any pid still running after 30
  // seconds is then ended and counted as a test failure.
  void TearDown() override {
    // Taking the Psyche perches out of service ends every stand-in.
    for (const auto& [id, info] : common::enumerate_perches()) {
      // The error_code overload keeps an already missing ready file from throwing.
      std::error_code ec;
      fs::remove(common::ready_file(id).value(), ec);
    }
    for (const std::uint32_t pid : started_) {
      (void)test::eventually(30s, [&] { return test::gone_from_this_home(pid); });
      if (test::end_if_in_this_home(pid)) ADD_FAILURE() << "stand-in " << pid << " did not end";
    }
    LiveHome::TearDown();
  }

  // Records wrapper_pid only on success, so TearDown waits only for processes this test actually
  // started.
  Result<live::StartOutcome> start(const std::string& id, std::optional<std::uint64_t> period = {},
                                   live::StartKind kind = live::StartKind::start) {
    // Every start uses the vurn_wrapper_standin binary as the wrapper and the fake coding agent,
    // so no real agent is run.
    live::StartRequest request{id, period, kind, test::bin_path("vurn_wrapper_standin")};
    request.coding_agent = fake_.claude();
    auto r = live::start_live_agent(request);
    if (r) started_.push_back(r->wrapper_pid);
    return r;
  }

  /// Lines the stand-ins of agent `id` logged, once there are `expected`.
  static std::vector<std::string> standin_lines(const std::string& id, std::size_t expected = 1) {
    // Waits until the log ends in a line feed and holds at least `expected` lines, so a
    // half-written last line is never returned. It then splits on line feeds: "a\nb\n" gives "a"
    // and "b".
    std::vector<std::string> lines;
    const fs::path log = common::perch_dir(id + "-psyche").value() / "standin.log";
    std::string text;
    (void)test::eventually(30s, [&] {
      text = util::read_file(log).value_or("");
      return !text.empty() && text.back() == '\n' &&
             static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected;
    });
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  /// Ends the running stand-in of `id` the way a crash would: it is killed
  /// and its pid file stays.
  static void kill_wrapper(std::uint32_t pid) {
    // The pid file is left in place, so a later revive must tell a dead wrapper from a live one.
    util::kill_process(pid);
    (void)test::eventually(30s, [&] { return test::gone_from_this_home(pid); });
  }

  // Wrapper pids from successful starts, for TearDown to check.
  std::vector<std::uint32_t> started_;
  /// The coding agent the starts check (it answers "--version").
  test::FakeClaude fake_;
};

// A first start uses the default period and generation 1. It leaves both perches ready, the Psyche
// pointing to its Self, the wrapper pid file and the Psyche status, and it records the id in the
// history file.
TEST_F(LiveStart, LeavesBothPerchesInServiceTheStatusThePidFileAndTheHistory) {
  const auto r = start("test-live-start-v2");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->period, live::DEFAULT_PULSE_PERIOD);
  EXPECT_EQ(r->generation, 1u);

  const auto self = common::read_info(common::perch_dir("test-live-start-v2").value());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, common::PerchState::Live);
  EXPECT_TRUE(util::exists(common::ready_file("test-live-start-v2").value()));
  const auto psyche = common::read_info(common::perch_dir("test-live-start-v2-psyche").value());
  ASSERT_TRUE(psyche);
  EXPECT_EQ(psyche->state, common::PerchState::Psyche);
  EXPECT_EQ(psyche->parent_id, std::optional<std::string>("test-live-start-v2"));
  EXPECT_TRUE(util::exists(common::ready_file("test-live-start-v2-psyche").value()));

  EXPECT_EQ(live::read_wrapper_pid("test-live-start-v2"), r->wrapper_pid);
  const auto lines = standin_lines("test-live-start-v2");
  ASSERT_EQ(lines.size(), 1u);
  // The wrapper program logs its pid, the Self id, the period it was given (1200 here), the
  // generation and the session name.
  EXPECT_EQ(lines[0],
            std::to_string(r->wrapper_pid) + " test-live-start-v2 1200 1 " + r->session_name);

  const auto status = live::read_psyche_status("test-live-start-v2");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(status->session_name, r->session_name);

  // The history is version 2 JSON under the repo's .claude folder, with last_active in UTC and the
  // id as last_used.
  const auto history =
      nlohmann::json::parse(test::text_of(repo() / ".claude" / "LIVE_AGENT_IDS.json").value());
  EXPECT_EQ(history["version"], 2);
  ASSERT_EQ(history["ids"].size(), 1u);
  EXPECT_EQ(history["ids"][0]["id"], "test-live-start-v2");
  EXPECT_TRUE(history["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(history["last_used"], "test-live-start-v2");
}

// A coding agent that is missing, or whose --version exits 64, refuses a start with `failed` and a
// message naming the cause. A revive of zed, which has no perch, reports not_found instead, and
// its message is not checked.
TEST_F(LiveStart, ACodingAgentThatCannotBeStartedRefusesTheStartAndTouchesNothing) {
  struct Case {
    const char* name;
    fs::path agent;
    const char* why;
  };
  const Case cases[] = {
      {"missing", repo() / "no-such-claude", "cannot be started"},
      {"failing", test::bin_path("subprocess_child"), "--version` failed with exit status 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto kind : {live::StartKind::start, live::StartKind::revive}) {
      live::StartRequest request{"zed", std::nullopt, kind, test::bin_path("vurn_wrapper_standin")};
      request.coding_agent = c.agent;
      const auto r = live::start_live_agent(request);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind,
                kind == live::StartKind::revive ? ErrorKind::not_found : ErrorKind::failed);
      if (kind == live::StartKind::revive) continue;
      EXPECT_TRUE(r.error().message.starts_with("cannot start the Psyche of live agent zed: `"))
          << r.error().message;
      EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with("; nothing started")) << r.error().message;
    }
    // Nothing was written, neither perch, pid file, status nor history, so the coding-agent check
    // runs before any of these.
    EXPECT_FALSE(fs::exists(common::perch_dir("zed").value()));
    EXPECT_FALSE(fs::exists(common::perch_dir("zed-psyche").value()));
    EXPECT_FALSE(live::read_wrapper_pid("zed"));
    EXPECT_FALSE(live::read_psyche_status("zed"));
    EXPECT_FALSE(fs::exists(repo() / ".claude" / "LIVE_AGENT_IDS.json"));
  }
}

// While the first wrapper runs, both a second start and a revive are refused. The wrapper log
// keeps one line and the pid file still names the first wrapper.
TEST_F(LiveStart, ARunningWrapperRefusesBothAStartAndARevive) {
  const auto first = start("alpha", 90);
  ASSERT_TRUE(first) << first.error().message;
  const auto again = start("alpha");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "live agent alpha is already running (Psyche wrapper pid " +
                                       std::to_string(first->wrapper_pid) + "); nothing started");
  const auto revive = start("alpha", {}, live::StartKind::revive);
  ASSERT_FALSE(revive);
  EXPECT_TRUE(
      revive.error().message.starts_with("live agent alpha still has its Psyche wrapper running"))
      << revive.error().message;
  EXPECT_EQ(standin_lines("alpha").size(), 1u);
  EXPECT_EQ(live::read_wrapper_pid("alpha"), first->wrapper_pid);
}

TEST_F(LiveStart, AReviveAfterACrashStartsTheNextGenerationAndKeepsTheOldLog) {
  // Reviving an id that has no perch fails with not_found and creates nothing.
  const auto unknown = start("nobody", {}, live::StartKind::revive);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
  EXPECT_FALSE(fs::exists(common::perch_dir("nobody").value()));

  const auto first = start("alpha", 90);
  ASSERT_TRUE(first) << first.error().message;
  const fs::path old_log = common::perch_dir("alpha-psyche").value() / "wrapper.log";
  ASSERT_TRUE(util::write_file(old_log, "gen 1 was here\n"));
  ASSERT_EQ(standin_lines("alpha").size(), 1u);  // it is running, then it crashes
  // After the kill the pid file still names the dead wrapper, as a crash would leave it.
  kill_wrapper(first->wrapper_pid);
  // A pid file naming a process that is not the wrapper is no running wrapper.
  ASSERT_EQ(live::read_wrapper_pid("alpha"), first->wrapper_pid);

  const auto revived = start("alpha", {}, live::StartKind::revive);
  ASSERT_TRUE(revived) << revived.error().message;
  EXPECT_NE(revived->wrapper_pid, first->wrapper_pid);
  // The revive raises the generation to 2 and points the pid file at the new wrapper.
  EXPECT_EQ(revived->generation, 2u);
  EXPECT_EQ(live::read_wrapper_pid("alpha"), revived->wrapper_pid);
  // The old wrapper.log was copied to the agent's context log and emptied, as relocate_log_file
  // does.
  EXPECT_EQ(test::text_of(common::context_log_file("alpha").value()), "gen 1 was here\n");
  EXPECT_EQ(test::text_of(old_log), "");
  const auto lines = standin_lines("alpha", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            std::to_string(revived->wrapper_pid) + " alpha 1200 2 " + revived->session_name);
  EXPECT_EQ(common::read().last_used, "alpha");
}

// A Psyche-role perch cannot become a Self. A listener perch can: it turns Live and keeps its
// session id.
TEST_F(LiveStart, APerchOfAnotherRoleIsNoSelf) {
  add({.id = "pp", .state = common::PerchState::Psyche});
  const auto r = start("pp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "perch pp is a psyche perch, not a Self: no live agent started there");
  EXPECT_FALSE(live::read_wrapper_pid("pp"));
  // A Self's own listener record stays, marked live.
  add({.id = "own", .state = common::PerchState::Listener, .session = "s-1"});
  ASSERT_TRUE(start("own"));
  const auto own = common::read_info(common::perch_dir("own").value());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->state, common::PerchState::Live);
  EXPECT_EQ(own->session_id, "s-1");
}

/// Every file below the data home and its content, so a refusal can be
/// shown to change nothing. Lock files, which a start takes, are left out.
std::map<std::string, std::string> data_home_files() {
  // Maps each path relative to the data home to its content. Lock files are skipped because a
  // start takes them even when it refuses.
  std::map<std::string, std::string> files;
  // The root is the parent of the vurnery directory, so context files and the repo's history are
  // included as well.
  const fs::path root = common::vurnery_dir().value().parent_path();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    files[util::to_utf8(e.path().lexically_relative(root))] =
        util::read_file(e.path()).value_or("<unreadable>");
  }
  return files;
}

// A start, revive, fork or boot-spine is refused when the id's derived -psyche or -touch perch is
// held by another role, or when the id itself is another agent's Psyche or a Spine's Touch. Each
// refusal exits 1, prints only the message and changes no file.
TEST_F(LiveStart, AnIdWhoseDerivedPerchAnotherRoleHoldsIsRefusedAndNothingChanges) {
  using common::PerchState;
  add({.id = "foo-psyche", .state = PerchState::Live});  // a Self named like foo's Psyche
  add({.id = "bar", .state = PerchState::Live});         // a live agent with its Psyche
  add({.id = "bar-psyche", .state = PerchState::Psyche});
  add({.id = "baz", .state = PerchState::Live});      // a live agent whose Psyche has no perch yet
  // sp has no Touch perch yet, but sp-touch is still claimed by it, as the sp-touch cases show.
  add({.id = "sp", .state = PerchState::Spine});      // a Spine whose Touch has not registered
  add({.id = "x-touch", .state = PerchState::Live});  // a Self named like x's Touch
  // The src context file lets the fork cases get as far as the name check.
  ASSERT_TRUE(util::write_file(common::context_file("src").value(), "# src\n"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"live", "start", "foo"},
       "live agent foo cannot start: its Psyche perch foo-psyche is a live perch, not the Psyche "
       "of foo; nothing started"},
      {{"live", "revive", "foo"},
       "live agent foo cannot start: its Psyche perch foo-psyche is a live perch, not the Psyche "
       "of foo; nothing started"},
      {{"live", "start", "bar-psyche"},
       "live agent bar-psyche cannot start: bar-psyche is the Psyche perch of live agent bar; "
       "nothing started"},
      {{"live", "start", "baz-psyche"},
       "live agent baz-psyche cannot start: baz-psyche is the Psyche perch of live agent baz; "
       "nothing started"},
      {{"live", "start", "sp-touch"},
       "live agent sp-touch cannot start: sp-touch is the Touch perch of spine sp; nothing "
       "started"},
      {{"live", "fork", "src", "foo"},
       "COLLISION:foo cannot start: its Psyche perch foo-psyche is a live perch, not the Psyche "
       "of foo (use a different new_id)"},
      {{"live", "fork", "src", "baz-psyche"},
       "COLLISION:baz-psyche cannot start: baz-psyche is the Psyche perch of live agent baz (use "
       "a different new_id)"},
      {{"live", "boot-spine", "x"},
       "spine x cannot start: its Touch perch x-touch is a live perch, not the Touch of x; "
       "nothing started"},
      {{"live", "boot-spine", "baz-psyche"},
       "spine baz-psyche cannot start: baz-psyche is the Psyche perch of live agent baz; nothing "
       "started"},
      {{"live", "boot-spine", "sp-touch"},
       "spine sp-touch cannot start: sp-touch is the Touch perch of spine sp; nothing started"},
  };
  // One snapshot taken before all the cases; any refusal that changed a file makes the comparison
  // fail from then on.
  const auto before = data_home_files();
  for (const Case& c : cases) {
    const auto r = vurn(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(data_home_files(), before) << c.err;
  }
  EXPECT_FALSE(util::exists(repo() / ".claude" / "LIVE_AGENT_IDS.json"));

  // The agents' own starts are no conflict: bar's Psyche is bar's.
  ASSERT_TRUE(start("bar")) << "a live agent with its own Psyche";
  EXPECT_EQ(common::read_info(common::perch_dir("foo-psyche").value())->state, PerchState::Live);
}

// Periods of 0, 59 and 1 are refused by start, revive and fork alike, with exit 2 and no file
// changed. period_refusal lets an absent period and MIN_PULSE_PERIOD itself through.
TEST_F(LiveStart, APeriodUnderAMinuteIsRefusedBeforeAnythingStarts) {
  // A period of 0 would have the wrapper pulse its Psyche without pause.
  ASSERT_TRUE(util::write_file(common::context_file("src").value(), "# src\n"));
  add({.id = "old", .state = common::PerchState::Live});
  const std::vector<std::string> cases[] = {
      {"live", "start", "fresh", "--period", "0"},
      {"live", "revive", "old", "--period", "59"},
      {"live", "fork", "src", "copy", "--period", "1"},
  };
  const auto before = data_home_files();
  for (const auto& args : cases) {
    const auto r = vurn(args);
    EXPECT_EQ(r.exit_code, 2) << args[1];
    EXPECT_EQ(r.err,
              "--period must be at least 60 seconds (got " + args.back() + "); nothing started\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(data_home_files(), before) << args[1];
  }
  EXPECT_FALSE(util::exists(repo() / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(live::period_refusal(std::nullopt), std::nullopt);
  EXPECT_EQ(live::period_refusal(live::MIN_PULSE_PERIOD), std::nullopt);
}

TEST_F(LiveStart, ConcurrentStartsLeaveExactlyOneWrapper) {
  constexpr int kStarters = 8;
  std::atomic<int> go{0};
  std::vector<std::optional<Result<live::StartOutcome>>> results(kStarters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i) {
    threads.emplace_back([&, i] {
      // Each thread checks in and then yields until all eight have arrived, so the starts overlap
      // as closely as threads allow.
      go.fetch_add(1);
      while (go.load() < kStarters) std::this_thread::yield();
      live::StartRequest request{"race", std::nullopt, live::StartKind::start,
                                 test::bin_path("vurn_wrapper_standin")};
      request.coding_agent = fake_.claude();
      results[i] = live::start_live_agent(request);
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    // Starts here bypass the start helper, so the winner's pid is added to started_ by hand for
    // TearDown.
    if (*r) {
      ++won;
      started_.push_back((*r)->wrapper_pid);
    } else {
      EXPECT_TRUE(r->error().message.starts_with("live agent race is already running"))
          << r->error().message;
    }
  }
  // Exactly one start wins; the others see the running wrapper, and only one line reaches the
  // wrapper log.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(standin_lines("race").size(), 1u);
}

TEST_F(LiveStart, AStartWaitsForAHeldStartLockAndGoesOnWhenItsHolderIsKilled) {
  // lock_holder holds this lock and creates the held file once it has the lock. The start of id
  // held must take the same lock.
  const fs::path lock = common::vurnery_dir().value() / ".live-start-held.lock";
  const fs::path held = repo() / "held";
  auto holder = test::TestChild::start(test::bin_path("lock_holder"),
                                       {util::to_utf8(lock), util::to_utf8(held)});
  ASSERT_TRUE(holder);
  // Waiting for the held file ensures the lock is taken before the start begins.
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(held); }));
  std::optional<Result<live::StartOutcome>> result;
  std::thread starter([&] { result = start("held"); });
  std::this_thread::sleep_for(300ms);
  // After 300 ms the start is still blocked on the lock, so no pid file has been written.
  EXPECT_FALSE(live::read_wrapper_pid("held"))
      << "nothing starts while another start holds the lock";
  // The holder dies without releasing, and the start still goes on, so the lock does not outlive
  // its holder's process.
  util::kill_process(holder->pid());  // ended half-way, as by SIGKILL
  (void)holder->wait();
  starter.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "no result");
  EXPECT_EQ(live::read_wrapper_pid("held"), (*result)->wrapper_pid);
}

}  // namespace
}  // namespace vurn
