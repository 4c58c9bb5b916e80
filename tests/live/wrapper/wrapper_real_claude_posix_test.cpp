// The Psyche wrapper with the real Claude Code CLI (the pinned release, Linux
// only) as its Psyche, the scripted model server standing in for the model
// API. Skipped when the CLI is not installed (scripts/install-deps claude).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "msg/delivery.h"
#include "msg/spool.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/streaming_child.h"
#include "util/env.h"
#include "wrapper_world.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ModelReply;

// Runs the wrapper against the real CLI, with `server` scripted in place of the model API; each
// test scripts its replies in the order the CLI will request them.
class RealClaudeWrapper : public test::WrapperWorld {
 protected:
  // The order matters: `bench` is built only after the base world exists and the CLI check neither
  // skipped nor failed, so a skipped test never builds it.
  void SetUp() override {
    WrapperWorld::SetUp();
    if (HasFatalFailure()) return;
    test::require_claude_cli();
    if (IsSkipped() || HasFatalFailure()) return;
    bench = test::bench_for_home(server, home());
  }

  // The bench's environment becomes the wrapper's whole environment and its work folder the
  // wrapper's working directory.
  void start(std::uint64_t period = 3600) {
    start_wrapper(period, test::bin_path("vurn"), bench->environment(), bench->work_dir());
  }

  /// The Psyche session the fresh start named, from the log.
  std::string psyche_session() const {
    // Returns the 36 characters after the first "init_session: session=" in the log, the length of
    // a session id such as kSelfSession; it returns empty if the line is not logged yet.
    const std::string text = log_text();
    const std::string key = "init_session: session=";
    const auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), 36);
  }

  test::ModelServer server;
  std::unique_ptr<test::ClaudeBench> bench;
};

TEST_F(RealClaudeWrapper, AMessageIsAResumeTurnOfTheSameSessionAndTheReplyComesBack) {
  // The first reply answers the fresh start's turn and the second answers the delivered message,
  // with one marker for the peer and one for the Self.
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::text("Noted.\n<REPLY>pong</REPLY>\n<NOTIFY>heads up</NOTIFY>"));
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(start());
  // The real CLI can be slow to start, so this waits up to 180 seconds.
  ASSERT_TRUE(wait_for_log("init_session: session=", 1, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "ping from the peer");

  const auto line = peer->read_line(180s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">pong</EVENT>");

  const auto requests = server.model_requests();
  // Exactly two requests are expected: the start turn and the message turn.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("t-psyche"), std::string::npos) << "the standing instructions";
  // The second turn carries the first one: the same session, resumed.
  EXPECT_NE(requests[1].body.find("ping from the peer"), std::string::npos);
  EXPECT_NE(requests[1].body.find("t-psyche"), std::string::npos);
  const std::string session = psyche_session();
  ASSERT_EQ(session.size(), 36u) << log_text();
  EXPECT_GE(bench->transcript_lines(session).size(), 4u);

  // The marker's line is logged before its delivery; the turn's is after.
  ASSERT_TRUE(wait_for_log("[MARKER] NOTIFY to t: 8 chars")) << log_text();
  ASSERT_TRUE(wait_for_log("[TURN] done")) << log_text();
  // This reads what waits for the Self perch "t" without taking it.
  const auto for_self = common::peek_all("t", common::vurnery_dir().value());
  ASSERT_TRUE(for_self);
  std::vector<std::string> bodies;
  for (const auto& m : *for_self) bodies.push_back(m.from_id + ": " + m.body);
  EXPECT_EQ(bodies, std::vector<std::string>{"t-psyche: heads up"}) << log_text();
}

TEST_F(RealClaudeWrapper, AnOverloadedOrSilentModelLeavesTheWrapperRunning) {
  // A 3-second API timeout bounds the wait on the reply that never comes.
  bench->set_env("API_TIMEOUT_MS", "3000");
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::http_error(529));
  server.script(ModelReply::never());
  server.script(ModelReply::text("<REPLY>back again</REPLY>"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_log("init_session: session=", 1, 180s)) << log_text();

  (void)deliver_body("t-psyche", "peer", "first");
  ASSERT_TRUE(wait_for_log("[TURN] no answer via claude", 1, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "second");
  ASSERT_TRUE(wait_for_log("[TURN] no answer via claude", 2, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "third");
  // "back again" is 10 characters.
  ASSERT_TRUE(wait_for_log("[MARKER] REPLY to peer: 10 chars", 1, 180s)) << log_text();
  // An empty exit code means the wrapper process has not ended.
  EXPECT_FALSE(wrapper->exit_code()) << "still running";
  // Four requests are expected: the start turn and one for each of the three messages.
  EXPECT_EQ(server.model_requests().size(), 4u);
}

}  // namespace
}  // namespace vurn
