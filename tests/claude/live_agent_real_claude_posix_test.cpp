// Live agents end to end with the real Claude Code CLI (the pinned release,
// Linux only) as the Psyche and the scripted model server as the model API:
// start, a message answered, stop, revive with a fresh session, fork.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "live/live_home.h"
#include "live/perch_process.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "store/context_paths.h"
#include "support/claude_bench.h"
#include "support/eventually.h"
#include "support/model_server.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using namespace std::chrono_literals;
using test::ModelReply;

// Fixture for a live home run with the real CLI. SetUp may skip when no CLI is found; otherwise it
// copies the bench's environment into the test's, clears the session and wrapper variables listed
// and moves into the bench's work folder. TearDown stops every live agent and fails for any
// wrapper left behind.
class RealClaudeLiveAgent : public test::LiveHome {
 protected:
  void SetUp() override {
    LiveHome::SetUp();
    test::require_claude_cli();
    if (IsSkipped() || HasFatalFailure()) return;
    bench = test::bench_for_home(server, home());
    // Every vurn this test runs, and so every wrapper and Claude Code run,
    // lives in the bench's world.
    for (const auto& [name, value] : bench->environment()) env.set(name.c_str(), value);
    // Cleared so that values from the test process's own environment do not reach the vurn runs
    // and wrappers the test starts.
    for (const char* name : {"VURN_SESSION_ID", "VURN_UNDER_WRAPPER", "VORQ_WRAPPER_HANDOFF",
                             "VURN_HANDOFF_CHILD", "VURN_ECHO_COMMUNE"}) {
      env.set(name, std::nullopt);
    }
    fs::create_directories(bench->work_dir());
    cwd = std::make_unique<test::CwdGuard>(bench->work_dir());
  }

  void TearDown() override {
    // bench is set only once SetUp got that far, so a skipped test stops nothing.
    if (bench) {
      (void)vurn({"live", "stop", "--all"});
      for (const char* id : {"alpha", "beta"}) {
        const auto pid = live::read_wrapper_pid(id);
        // A process still running as the Psyche wrapper of alpha or beta after live stop --all is
        // a failure, and it is killed so it does not outlive the test.
        if (pid && live::is_psyche_wrapper_of(*pid, id)) {
          ADD_FAILURE() << "the wrapper of " << id << " outlived live stop";
          util::kill_process(*pid);
        }
      }
    }
    // The working folder is restored before the home goes away.
    cwd.reset();
    LiveHome::TearDown();
  }

  static std::string log_of(const std::string& id) {
    // Empty text when the log cannot be read, so a waiting caller just polls again.
    return util::read_file(common::perch_dir(id + "-psyche").value() / "wrapper.log").value_or("");
  }
  /// The session id of the `n`-th fresh start in the agent's current log.
  static std::optional<std::string> wait_session(const std::string& id,
                                                 std::chrono::seconds limit = 180s) {
    // Polls the log every 50 ms until it holds 36 characters after the first SESSION_STARTED text,
    // then returns those characters; on timeout the result is empty.
    const std::string key = logtext::SESSION_STARTED;
    std::optional<std::string> session;
    (void)test::eventually(
        limit,
        [&] {
          const std::string text = log_of(id);
          if (const auto at = text.find(key);
              at != std::string::npos && text.size() >= at + key.size() + 36)
            session = text.substr(at + key.size(), 36);
          return session.has_value();
        },
        50ms);
    return session;
  }

  test::ModelServer server;
  std::unique_ptr<test::ClaudeBench> bench;
  std::unique_ptr<test::CwdGuard> cwd;
};

TEST_F(RealClaudeLiveAgent, StartAnswerStopReviveAndFork) {
  // Replies are taken in order: alpha's start, its answer to the ping, the revive's start and
  // beta's start; the <REPLY> text is what the peer receives.
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::text("Noted.\n<REPLY>pong</REPLY>"));
  server.script(ModelReply::text("Ready again."));
  server.script(ModelReply::text("Ready as beta."));
  auto peer = stream_poll("peer");
  ASSERT_TRUE(peer);

  const auto started = vurn({"live", "start", "alpha", "--period", "3600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto first = live::read_wrapper_pid("alpha");
  ASSERT_TRUE(first);
  const auto session = wait_session("alpha");
  ASSERT_TRUE(session) << log_of("alpha");

  (void)deliver_body("alpha-psyche", "peer", "ping from the peer");
  const auto answer = peer->read_line(180s);
  ASSERT_TRUE(answer) << log_of("alpha");
  // The peer's stream shows only the REPLY content, as a msg event from alpha-psyche.
  EXPECT_EQ(*answer, "<EVENT type=\"msg\" from=\"alpha-psyche\">pong</EVENT>");

  const auto stopped = vurn({"live", "stop", "alpha"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  // The first wrapper's process must leave this home, and the ready files of both alpha and
  // alpha-psyche must be gone.
  EXPECT_TRUE(test::eventually(60s, [&] { return test::gone_from_this_home(*first); }));
  EXPECT_FALSE(util::exists(common::ready_file("alpha").value()));
  EXPECT_FALSE(util::exists(common::ready_file("alpha-psyche").value()));

  const auto revived = vurn({"live", "revive", "alpha", "--period", "3600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  // The revived agent's session is read from the log again and must differ from the first.
  const auto fresh = wait_session("alpha");
  ASSERT_TRUE(fresh) << log_of("alpha");
  EXPECT_NE(*fresh, *session) << "a revive starts a fresh Psyche session";

  // The context and memformat files written before the fork must reach beta with the same
  // contents.
  ASSERT_TRUE(util::write_file(common::context_file("alpha").value(), "# alpha's context\n"));
  ASSERT_TRUE(util::write_file(common::memformat_file("alpha").value(), "<fmt/>"));
  const auto forked = vurn({"live", "fork", "alpha", "beta", "--period", "3600"});
  ASSERT_EQ(forked.exit_code, 0) << forked.err;
  EXPECT_EQ(util::read_file(common::context_file("beta").value()).value_or(""),
            "# alpha's context\n");
  EXPECT_EQ(util::read_file(common::memformat_file("beta").value()).value_or(""), "<fmt/>");
  const auto beta = live::read_wrapper_pid("beta");
  ASSERT_TRUE(beta);
  // beta gets its own wrapper, which must run as beta's Psyche wrapper and start a session.
  EXPECT_TRUE(live::is_psyche_wrapper_of(*beta, "beta"));
  ASSERT_TRUE(wait_session("beta")) << log_of("beta");
}

}  // namespace
}  // namespace vurn
