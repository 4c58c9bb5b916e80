// The Psyche wrapper as its own process, where only POSIX can say it: a
// SIGTERM that reaches it mid-turn, and a newer version without the execute
// bit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "fake_psyche.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "msg/delivery.h"
#include "support/streaming_child.h"
#include "util/fs.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::Wrapper;
using test::WrapperHandoff;

TEST_F(Wrapper, SigtermMidTurnEndsTheTurnCleanlyAndTheReviveFeedsItsMessageOnce) {
  script_init();
  // The scripted turn takes 60 s to answer, so the turn is still running when the signal comes,
  // and the wrapper must end it rather than wait for it.
  fake.script(R"({"delay_ms": 60000, "result": "<REPLY>never</REPLY>"})");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  const fs::path pid_file = common::wrapper_pid_file("t").value();
  // The test writes the wrapper's pid file itself, so the check below can show that the wrapper
  // removes it on the way out.
  ASSERT_TRUE(util::atomic_write_string(pid_file, std::to_string(wrapper->pid())));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "peer", "mid-turn");
  // Two calls are the session's init and the turn that carries the message, so the SIGTERM lands
  // inside that turn.
  ASSERT_TRUE(wait_calls(2)) << log_text();

  ASSERT_EQ(::kill(static_cast<pid_t>(wrapper->pid()), SIGTERM), 0);
  // A signal mid-turn still counts as a clean end and gives exit code 0.
  EXPECT_EQ(wait_wrapper(60s), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count(logtext::STOP_REQUESTED + std::string("a Psyche turn")), 1u) << log_text();
  // A stop by signal is logged once as a stop request and never as the soft stop.
  EXPECT_EQ(log_count(logtext::WRAPPER_STOPPED), 0u);
  EXPECT_FALSE(util::exists(pid_file));
  EXPECT_TRUE(call_gone_soon(1)) << "its claude child was ended";
  const auto left = waiting("t-psyche");
  // The message the ended turn never answered stays in the spool exactly once.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].body.find("mid-turn"), std::string::npos);

  // Fed to the ended turn and to the revived one's, which answers.
  expect_revive_answers("mid-turn", "after the revive", 2);
}

TEST_F(Wrapper, SigtermWhileThePollListensEndsItAndLosesNothing) {
  script_init();
  script_answer("<REPLY>later</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  // The poll's handle is kept so the check below asks about that very process.
  const auto poll = wait_inner_poll();
  ASSERT_TRUE(poll) << log_text();
  // The signal is sent only once the poll listens, so it meets the poll mid-listen and not between
  // iterations.
  ASSERT_TRUE(wait_listening());
  ASSERT_EQ(::kill(static_cast<pid_t>(wrapper->pid()), SIGTERM), 0);
  EXPECT_EQ(wait_wrapper(60s), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count(logtext::STOP_REQUESTED + std::string("the inner poll")), 1u) << log_text();
  EXPECT_TRUE(gone_soon(*poll)) << "the inner poll was ended";
  // What comes now waits for the next wrapper.
  (void)deliver_body("t-psyche", "peer", "after the stop");
  // Only the message sent after the stop is waiting, so nothing from before the stop was taken and
  // lost.
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "after the stop");
}

TEST_F(WrapperHandoff, ANewerVersionWithoutTheExecuteBitIsNoHandOff) {
  script_init();
  // One scripted answer for each of the four messages below.
  for (int i = 0; i < 4; ++i) script_answer("<REPLY>noted</REPLY>");
  (void)start_installed_wrapper();
  ASSERT_FALSE(HasFailure());
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);

  const fs::path newer = install("1.10.1");
  // Owner read and write only, with no execute bit, so the newer version cannot be started.
  fs::permissions(newer, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NO_FATAL_FAILURE(point_manifest_at("1.10.1"));
  for (int i = 0; i < 4; ++i) {
    (void)deliver_body("t-psyche", "peer", "m-" + std::to_string(i) + ".");
    const auto line = peer->read_line(120s);
    ASSERT_TRUE(line) << i << "\n" << log_text();
    // Each message was fed once, in the old wrapper's own turn.
    EXPECT_EQ(calls_with("m-" + std::to_string(i) + "."), 1u) << i;
  }
  // An empty exit code means the old wrapper is still running.
  EXPECT_FALSE(wrapper->exit_code()) << log_text();
  EXPECT_EQ(log_count("HANDOFF"), 0u) << log_text();
  EXPECT_EQ(log_count(logtext::EMPTY_POLL), 0u) << "no poll deferred to it";
}

}  // namespace
}  // namespace vurn
