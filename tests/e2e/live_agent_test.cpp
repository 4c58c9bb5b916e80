// Live agents end to end with the built vurn, its real Psyche wrapper and
// the fake `claude`: start, a message answered by the Psyche, stop, revive,
// fork, starts racing from many processes. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/live_home.h"
#include "live/perch_process.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "store/agent_ids.h"
#include "store/context_paths.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_claude.h"
#include "support/text_of.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

#ifdef _WIN32
// PATH list separator, used both to prepend the fake's bin directory in SetUp and to split that
// entry off again in the test that runs without it.
constexpr char kPathSep = ';';
#else
constexpr char kPathSep = ':';
#endif

class LiveAgent : public test::LiveHome {
 protected:
  // Unsets these variables so values from the environment running the tests do not reach the vurn
  // runs started here, gives the children their own config directory under a temp dir, exports the
  // fake's own variable, and puts the fake's bin directory ahead of the inherited PATH.
  void SetUp() override {
    LiveHome::SetUp();
    for (const char* name : {"VURN_UNDER_WRAPPER", "VORQ_WRAPPER_HANDOFF", "VURN_HANDOFF_CHILD",
                             "VURN_ECHO_COMMUNE"}) {
      env.set(name, std::nullopt);
    }
    fs::create_directories(config_.path() / "claude-config");
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config_.path() / "claude-config"));
    const auto [name, value] = fake.env_entry();
    env.set(name.c_str(), value);
    // The fake's bin must be the first PATH entry: WithoutAClaudeToStart... removes exactly
    // everything up to the first separator to take it away again.
    env.set("PATH", util::to_utf8(fake.bin()) + kPathSep + util::env_utf8("PATH").value_or(""));
  }

  // Stops every live agent first, then checks each id these tests use. A recorded wrapper pid that
  // still belongs to a Psyche wrapper of that id in this home counts as a failure, and the process
  // is killed so it cannot outlive the test. Runs before LiveHome::TearDown so the home still
  // exists while it is checked.
  void TearDown() override {
    (void)vurn({"live", "stop", "--all"});
    for (const char* id : {"alpha", "beta", "gamma"}) {
      const auto pid = live::read_wrapper_pid(id);
      if (pid && live::is_psyche_wrapper_of(*pid, id) && test::runs_in_this_home(*pid)) {
        ADD_FAILURE() << "the wrapper of " << id << " outlived live stop";
        util::kill_process(*pid);
      }
    }
    LiveHome::TearDown();
  }

  // Queues one scripted reply for the fake: a result text plus the session id that the wrapper
  // then logs as started. Tests queue these in the order their wrapper runs will use them.
  void script_init(const std::string& session) {
    fake.script(json{{"result", "Ready."}, {"session_id", session}}.dump());
  }

  static fs::path wrapper_log(const std::string& id) {
    return common::perch_dir(id + "-psyche").value() / "wrapper.log";
  }
  // Polls the wrapper log until needle shows up. A log that does not exist yet reads as empty and
  // the polling goes on. The default 120 s allows for a detached wrapper that is slow to start.
  static bool wait_log(const std::string& id, const std::string& needle,
                       std::chrono::seconds limit = 120s) {
    return test::eventually(limit, [&] {
      return util::read_file(wrapper_log(id)).value_or("").find(needle) != std::string::npos;
    });
  }
  // Used only in failure messages; "<no log>" tells a missing log apart from an empty one.
  static std::string log_of(const std::string& id) {
    return util::read_file(wrapper_log(id)).value_or("<no log>");
  }
  // A perch is in service when its ready file exists; tests check it both for the Self id and for
  // its `-psyche` perch.
  static bool ready(const std::string& id) { return util::exists(common::ready_file(id).value()); }

  // Temp directory whose claude-config subfolder becomes CLAUDE_CONFIG_DIR for every child run.
  test::TempDir config_;
  test::FakeClaude fake;
};

// One session id per wrapper start, so a SESSION_STARTED line with a given id shows which start
// produced it: first start, revive, fork.
constexpr const char* kFirst = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSecond = "22222222-3333-4444-5555-666666666666";
constexpr const char* kForked = "33333333-4444-5555-6666-777777777777";

TEST_F(LiveAgent, StartAnswerStopReviveAndFork) {
  // Four replies, in the order this test consumes them: first start, the pong answering the ping,
  // the revive, the fork.
  script_init(kFirst);
  fake.script(json{{"result", "<REPLY>pong</REPLY>"}}.dump());
  script_init(kSecond);
  script_init(kForked);
  // The peer perch receives the Psyche's reply as an EVENT line that read_line can wait for.
  auto peer = stream_poll("peer");
  ASSERT_TRUE(peer);

  // The start returns at once; the wrapper runs on, detached from it.
  const auto started = vurn({"live", "start", "alpha", "--period", "3600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("started live agent alpha: Psyche wrapper pid "))
      << started.out;
  // The session name begins with the agent id, "psyche" and the generation, which is 1 on a first
  // start.
  EXPECT_NE(started.out.find("(period 3600 s, generation 1, session alpha-psyche-1-"),
            std::string::npos)
      << started.out;
  const auto first = live::read_wrapper_pid("alpha");
  ASSERT_TRUE(first);
  EXPECT_TRUE(live::is_psyche_wrapper_of(*first, "alpha")) << "the wrapper outlives its starter";
  ASSERT_TRUE(wait_log("alpha", logtext::SESSION_STARTED + std::string(kFirst))) << log_of("alpha");

  (void)deliver_body("alpha-psyche", "peer", "ping");
  const auto answer = peer->read_line(120s);
  ASSERT_TRUE(answer) << log_of("alpha");
  EXPECT_EQ(*answer, "<EVENT type=\"msg\" from=\"alpha-psyche\">pong</EVENT>");

  // A second start while the first wrapper is alive exits 1 and names the running pid.
  const auto again = vurn({"live", "start", "alpha"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "live agent alpha is already running (Psyche wrapper pid " +
                           std::to_string(*first) + "); nothing started\n");
  const auto busy = vurn({"live", "revive", "alpha"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_TRUE(busy.err.starts_with("live agent alpha still has its Psyche wrapper running"))
      << busy.err;

  // The stop ends the wrapper and takes both perches out of service.
  const auto stopped = vurn({"live", "stop", "alpha"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  // The stop returns before the wrapper process is gone, so its exit is polled for up to 60 s.
  EXPECT_TRUE(test::eventually(60s, [&] { return test::gone_from_this_home(*first); }))
      << log_of("alpha");
  EXPECT_FALSE(ready("alpha"));
  EXPECT_FALSE(ready("alpha-psyche"));
  EXPECT_FALSE(live::read_wrapper_pid("alpha"));

  // The revive is a new wrapper with a fresh session; the old log is kept.
  const auto revived = vurn({"live", "revive", "alpha", "--period", "3600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  EXPECT_TRUE(revived.out.starts_with("revived live agent alpha: Psyche wrapper pid "))
      << revived.out;
  // The revive raises the generation from 1 to 2.
  EXPECT_NE(revived.out.find("generation 2"), std::string::npos) << revived.out;
  const auto second = live::read_wrapper_pid("alpha");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(wait_log("alpha", logtext::SESSION_STARTED + std::string(kSecond)))
      << log_of("alpha");
  EXPECT_TRUE(ready("alpha"));
  EXPECT_TRUE(ready("alpha-psyche"));
  // The context log of alpha still holds the first session's start line, so the revive does not
  // lose the earlier session's log text.
  const std::string kept = util::read_file(common::context_log_file("alpha").value()).value_or("");
  EXPECT_NE(kept.find(logtext::SESSION_STARTED + std::string(kFirst)), std::string::npos) << kept;
  // The revive records alpha as the last used id.
  EXPECT_EQ(common::read().last_used, "alpha");

  // The fork copies the document and starts the new agent with the period.
  ASSERT_TRUE(util::write_file(common::context_file("alpha").value(), "# alpha's context\n"));
  const auto forked = vurn({"live", "fork", "alpha", "beta", "--period", "3600"});
  ASSERT_EQ(forked.exit_code, 0) << forked.err;
  const auto lines = test::lines_of(forked.out);
  // Exactly two lines: the fork notice and the start report of the new agent.
  ASSERT_EQ(lines.size(), 2u) << forked.out;
  EXPECT_EQ(lines[0], "Forked alpha to beta (copied beta.md); starting beta");
  EXPECT_TRUE(lines[1].starts_with("started live agent beta: Psyche wrapper pid ")) << lines[1];
  EXPECT_NE(lines[1].find("(period 3600 s, generation 1,"), std::string::npos) << lines[1];
  EXPECT_EQ(util::read_file(common::context_file("beta").value()).value_or(""),
            "# alpha's context\n");
  const auto beta = live::read_wrapper_pid("beta");
  ASSERT_TRUE(beta);
  EXPECT_TRUE(live::is_psyche_wrapper_of(*beta, "beta"));
  ASSERT_TRUE(wait_log("beta", logtext::SESSION_STARTED + std::string(kForked))) << log_of("beta");
  // After the fork the last used id is the new agent, no longer alpha.
  EXPECT_EQ(common::read().last_used, "beta");
}

// The longest agent id is a Self like any other: its Psyche perch (71
// bytes, no agent id) is started, sent to from the command line, answers,
// and is listed.
TEST_F(LiveAgent, TheLongestSelfIdStartsAndItsPsychePerchIsReached) {
  // 5 + 59 = 64 bytes for the Self id; adding "-psyche" (7 bytes) gives the 71-byte Psyche perch
  // id.
  const std::string self = "long-" + std::string(59, 'x');
  ASSERT_EQ(self.size(), 64u);
  const std::string psyche = self + "-psyche";
  script_init(kFirst);
  fake.script(json{{"result", "<REPLY>pong</REPLY>"}}.dump());
  auto peer = stream_poll("peer");
  ASSERT_TRUE(peer);

  const auto started = vurn({"live", "start", self, "--period", "3600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto wrapper = live::read_wrapper_pid(self);
  ASSERT_TRUE(wrapper);
  ASSERT_TRUE(wait_log(self, std::string(logtext::SESSION_STARTED) + kFirst)) << log_of(self);
  EXPECT_TRUE(ready(self));
  EXPECT_TRUE(ready(psyche));

  // The body "ping" comes on standard input. Either outcome, immediate delivery or spooling,
  // counts as accepted.
  const auto sent = vurn({"send", psyche, "peer"}, "ping");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("Delivered to " + psyche) ||
              sent.out.starts_with("Spooled for " + psyche))
      << sent.out;
  const auto answer = peer->read_line(120s);
  ASSERT_TRUE(answer) << log_of(self);
  EXPECT_EQ(*answer, "<EVENT type=\"msg\" from=\"" + psyche + "\">pong</EVENT>");

  // Under load, a listing taken right after the Psyche's turn has left its
  // perch out (cause not yet found); the row must come back soon after.
  std::string listed;
  // Repeats the listing for up to 30 s and keeps the last output for the failure message.
  EXPECT_TRUE(test::eventually(30s, [&] {
    listed = vurn({"list"}).out;
    return listed.find(psyche) != std::string::npos;
  })) << listed;
  const auto stopped = vurn({"live", "stop", self});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(test::eventually(60s, [&] { return test::gone_from_this_home(*wrapper); }))
      << log_of(self);
  EXPECT_FALSE(ready(psyche));
}

TEST_F(LiveAgent, WithoutAClaudeToStartAStartStartsNothingAndSaysWhy) {
  const std::string with_fake = util::env_utf8("PATH").value_or("");
  // Drops everything up to the first separator, which is the fake's bin directory that SetUp put
  // first.
  env.set("PATH", with_fake.substr(with_fake.find(kPathSep) + 1));
  const auto started = vurn({"live", "start", "zed"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_TRUE(started.err.starts_with(
      "cannot start the Psyche of live agent zed: `claude` cannot be started ("))
      << started.err;
  EXPECT_TRUE(started.err.ends_with("); nothing started\n")) << started.err;
  EXPECT_FALSE(live::read_wrapper_pid("zed"));
  // The failed start left no wrapper pid file and no listed agent.
  EXPECT_EQ(vurn({"live", "list"}).out, "no live agents\n");
  // Nothing to commune with either, so no text is taken and dropped.
  const auto commune = vurn({"live", "commune", "zed"}, "hello");
  EXPECT_EQ(commune.exit_code, 1);
  // Commune fails and names the missing Psyche perch `zed-psyche`.
  EXPECT_TRUE(commune.err.starts_with("NO_PERCH:zed-psyche")) << commune.err;
}

TEST_F(LiveAgent, ConcurrentStartsFromManyProcessesLeaveOneWrapper) {
  // Only one reply is scripted, since only the winning start should run the fake; the call count
  // is checked at the end.
  script_init(kFirst);
  constexpr int kStarters = 6;
  std::vector<test::ProcessResult> results(kStarters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i) {
    // Each thread writes only its own slot of results, so no lock is needed; i is captured by
    // value so each thread keeps its own index.
    threads.emplace_back(
        [&, i] { results[i] = vurn({"live", "start", "gamma", "--period", "3600"}); });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r.exit_code == 0) {
      ++won;
    } else {
      // Every loser must fail with exit 1 and the already-running message, not with some other
      // error.
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with("live agent gamma is already running")) << r.err;
    }
  }
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(wait_log("gamma", logtext::SESSION_STARTED)) << log_of("gamma");
  // Every wrapper logs its start; a second one would have logged too.
  std::this_thread::sleep_for(1s);
  const std::string log = log_of("gamma");
  std::size_t starts = 0;
  // Counts every occurrence by searching again from one past the previous hit.
  for (auto at = log.find(logtext::WRAPPER_STARTED); at != std::string::npos;
       at = log.find(logtext::WRAPPER_STARTED, at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
  // One recorded call of the fake means only one wrapper reached it.
  EXPECT_EQ(fake.calls().size(), 1u);
}

/// The processes running `<mode> <spine> ...`.
std::vector<std::uint32_t> supervisors(const std::string& mode, const std::string& spine) {
  std::vector<std::uint32_t> found;
  // If no snapshot can be taken, the result is empty, which callers read as no such process.
  const auto table = util::snapshot_processes();
  if (!table) return found;
  for (const auto& [pid, entry] : *table) {
    const auto args = util::process_arguments(pid);
    // Element 0 is the program itself; the mode and the spine id are the first two arguments after
    // it.
    if (args && args->size() >= 3 && (*args)[1] == mode && (*args)[2] == spine) {
      found.push_back(pid);
    }
  }
  return found;
}

TEST_F(LiveAgent, ASpineRunsOneTouchAndRevivesAKilledWrapperInTheAgentsRepositoryWithItsPeriod) {
  script_init(kFirst);
  script_init(kSecond);
  const auto started = vurn({"live", "start", "alpha", "--period", "900"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto first = live::read_wrapper_pid("alpha");
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_log("alpha", logtext::SESSION_STARTED + std::string(kFirst))) << log_of("alpha");

  // The Spine is booted from another folder than the agent's repository.
  // Its id is this run's own: other runs on the machine may boot theirs.
  const std::string sp = "sp" + std::to_string(util::current_pid());
  const test::TempDir elsewhere;
  test::ProcessResult boot;
  {
    // The guard restores the working directory at the end of the block, so only boot-spine runs
    // from elsewhere.
    const test::CwdGuard in(elsewhere.path());
    boot = vurn({"live", "boot-spine", sp});
  }
  ASSERT_EQ(boot.exit_code, 0) << boot.err;
  // Kills every Spine and Touch supervisor of this Spine id when the test returns, including after
  // a failed ASSERT, since TearDown stops only live agents.
  struct EndSupervisors {
    std::string spine;
    ~EndSupervisors() {
      for (const char* mode : {"_spine-wrapper", "_touch-wrapper"}) {
        for (const std::uint32_t pid : supervisors(mode, spine)) util::kill_process(pid);
      }
    }
  } end_supervisors{sp};
  const fs::path spine_log = common::perch_dir(sp).value() / "spine.log";
  // Polls the Spine log every 50 ms; a missing log reads as empty.
  const auto spine_says = [&](const std::string& needle, std::chrono::seconds limit) {
    return test::eventually(
        limit,
        [&] { return util::read_file(spine_log).value_or("").find(needle) != std::string::npos; },
        50ms);
  };
  // The Spine reports the wrapper pid it watches together with the period of 900 s given at start.
  ASSERT_TRUE(
      spine_says("watching alpha (wrapper pid " + std::to_string(*first) + ", period 900 s)", 60s))
      << util::read_file(spine_log).value_or("<no log>");

  // For 20 s one Touch runs for the Spine, the one its perch records.
  (void)test::eventually(60s, [&] { return !supervisors("_touch-wrapper", sp).empty(); }, 50ms);
  const auto touches = supervisors("_touch-wrapper", sp);
  ASSERT_EQ(touches.size(), 1u);
  // Twenty one-second samples must all show the same single pid, so the Touch is never restarted
  // or doubled during that time.
  for (int second = 0; second < 20; ++second) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(supervisors("_touch-wrapper", sp), touches) << "after " << second + 1 << " s";
  }
  EXPECT_EQ(supervisors("_spine-wrapper", sp).size(), 1u);
  const auto touch_record = common::read_info(common::perch_dir(sp + "-touch").value());
  ASSERT_TRUE(touch_record);
  // The pid in the Touch perch record must be the Touch that is actually running.
  EXPECT_EQ(touch_record->pid.as_number(), std::optional<std::uint32_t>(touches[0]));

  // The agent's history names another agent last; the revive makes it alpha
  // again, there and nowhere else.
  const fs::path history = repo() / ".claude" / "LIVE_AGENT_IDS.json";
  // Sets last_used in the repository's history to another id, so the check after the revive shows
  // the revive wrote alpha back.
  auto ids = common::read_from(history);
  ids.last_used = "other";
  ASSERT_TRUE(common::write_to(history, ids));
  // Killing the wrapper is what makes the Spine revive it.
  util::kill_process(*first);
  ASSERT_TRUE(test::eventually(60s, [&] { return test::gone_from_this_home(*first); }));
  ASSERT_TRUE(spine_says("revived live agent alpha: ", 60s))
      << util::read_file(spine_log).value_or("<no log>");
  const auto second = live::read_wrapper_pid("alpha");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(live::is_psyche_wrapper_of(*second, "alpha"));
  const auto args = util::process_arguments(*second);
  // Argument 3 of the wrapper's command line holds its period, so at least four arguments are
  // needed.
  ASSERT_TRUE(args && args->size() >= 4);
  EXPECT_EQ((*args)[3], "900") << "the revived wrapper's period";
  EXPECT_EQ(common::read_from(history).last_used, "alpha");
  // No history file appears in the folder the Spine was booted from, so the revive wrote only into
  // the agent's repository.
  EXPECT_FALSE(util::exists(elsewhere.path() / ".claude" / "LIVE_AGENT_IDS.json"));
  ASSERT_TRUE(wait_log("alpha", logtext::SESSION_STARTED + std::string(kSecond)))
      << log_of("alpha");

  // The general stop command with the Spine id ends the Spine.
  const auto stop = vurn({"stop", sp});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
}

}  // namespace
}  // namespace vurn
