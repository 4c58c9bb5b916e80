// The Psyche wrapper with the real Claude Code CLI (the pinned release, Linux
// only) as its Psyche, the scripted model server standing in for the model
// API. Skipped when the CLI is not installed (scripts/install-deps claude).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper/wrapper_world.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "util/env.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using namespace std::chrono_literals;
using test::ModelReply;

// A fixture over WrapperWorld that runs the Psyche wrapper with the real CLI as its Psyche. Each
// test scripts the model server's replies in the order the requests will come, starts the wrapper,
// and then checks the peer's output, the wrapper log and the recorded model requests.
class RealClaudeWrapper : public test::WrapperWorld {
 protected:
  void SetUp() override {
    WrapperWorld::SetUp();
    if (HasFatalFailure()) return;
    test::require_claude_cli();
    // require_claude_cli may skip the test. Returning on a skip keeps bench_for_home from running,
    // so in a skipped test bench stays null and no body uses it.
    if (IsSkipped() || HasFatalFailure()) return;
    // The bench is built for the world's home and the fixture's own server, so the CLI the wrapper
    // starts answers to the scripted replies.
    bench = test::bench_for_home(server, home());
  }

  // Starts the wrapper with the vurn binary, the bench's environment and its work folder. Every
  // test here passes no period, so 3600 is used.
  void start(std::uint64_t period = 3600) {
    start_wrapper(period, test::bin_path("vurn"), bench->environment(), bench->work_dir());
  }

  /// The Psyche session the fresh start named, from the log.
  std::string psyche_session() const {
    // Takes the 36 characters after the first SESSION_STARTED key, the length of a hyphenated
    // UUID. If the key is absent the result is empty; if the log ends early, substr returns fewer
    // characters. Callers assert size 36 for both reasons.
    const std::string text = log_text();
    const std::string key = logtext::SESSION_STARTED;
    const auto at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), 36);
  }

  // Members are destroyed in reverse order, so bench goes before the server it was built with.
  test::ModelServer server;
  std::unique_ptr<test::ClaudeBench> bench;
};

TEST_F(RealClaudeWrapper, AMessageIsAResumeTurnOfTheSameSessionAndTheReplyComesBack) {
  // Two replies in order: "Ready." answers the start turn, and the second answers the message turn
  // with a REPLY for the sender and a NOTIFY for the Self.
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::text("Noted.\n<REPLY>pong</REPLY>\n<NOTIFY>heads up</NOTIFY>"));
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(start());
  // Delivering only after the session has started makes the message turn the second model request,
  // which the size check below relies on.
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED, 1, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "ping from the peer");

  const auto line = peer->read_line(180s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">pong</EVENT>");

  const auto requests = server.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request carries the standing instructions, which name the Psyche's perch id.
  EXPECT_NE(requests[0].body.find("t-psyche"), std::string::npos) << "the standing instructions";
  // The second turn carries the first one: the same session, resumed.
  EXPECT_NE(requests[1].body.find("ping from the peer"), std::string::npos);
  EXPECT_NE(requests[1].body.find("t-psyche"), std::string::npos);
  const std::string session = psyche_session();
  ASSERT_EQ(session.size(), 36u) << log_text();
  // Kept in the Psyche's own folder, not among the Self project's.
  EXPECT_GE(bench->transcript_lines(session, common::psyche_work_dir("t").value()).size(), 4u);
  EXPECT_TRUE(bench->transcript_lines(session).empty());

  // The marker's line is logged before its delivery; the turn's is after.
  ASSERT_TRUE(wait_for_log(logtext::marker_notify("t") + "8 chars")) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE)) << log_text();
  // The NOTIFY text must be the only message waiting for the Self "t", and it must come from
  // t-psyche.
  const auto for_self = common::peek_all("t", common::vurnery_dir().value());
  ASSERT_TRUE(for_self);
  std::vector<std::string> bodies;
  for (const auto& m : *for_self) bodies.push_back(m.from_id + ": " + m.body);
  EXPECT_EQ(bodies, std::vector<std::string>{"t-psyche: heads up"}) << log_text();
}

TEST_F(RealClaudeWrapper, AModelOverloadedTwiceThenAnsweringDeliversTheReplyOnce) {
  // Four replies: the start turn, two 529 overload errors, and then the answer. That accounts for
  // the 4 requests counted below.
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::http_error(529));
  server.script(ModelReply::http_error(529));
  server.script(ModelReply::text("<REPLY>back again</REPLY>"));
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED, 1, 180s)) << log_text();

  (void)deliver_body("t-psyche", "peer", "are you there");
  const auto line = peer->read_line(180s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">back again</EVENT>");
  // A second EVENT within one quiet second would mean the reply was delivered twice.
  EXPECT_TRUE(peer->read_lines_until_quiet(1s).empty()) << "once";
  // A message's turn has no recovery: each overloaded turn leaves it in the
  // spool for the next.
  EXPECT_EQ(log_count(logtext::STAYS_IN_SPOOL), 2u) << log_text();
  EXPECT_EQ(server.model_requests().size(), 4u);
  // An empty exit code means the wrapper has not exited.
  EXPECT_FALSE(wrapper->exit_code()) << "still running";
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 1, 180s)) << log_text();
  const auto left = common::peek_all("t-psyche", common::vurnery_dir().value());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "done with";
}

TEST_F(RealClaudeWrapper, APsycheTurnThatSavesItsContextStoresIt) {
  const std::string summary = "the Self is moving the parser to its own module";
  // The summary has no single quote, so wrapping it in single quotes keeps it one shell word for
  // the Bash tool call.
  const std::string command =
      live::wrapper::context_save_command(test::bin_path("vurn")) + " t '" + summary + "'";
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::bash(command));
  server.script(ModelReply::text("Saved."));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED, 1, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "remember what I am doing");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 1, 180s)) << log_text();

  const auto requests = server.model_requests();
  // Three requests: the start turn, the message turn that issues the Bash call, and the turn that
  // carries the tool result and is answered "Saved.".
  ASSERT_EQ(requests.size(), 3u);
  // The instructions name the very command, and Claude Code ran it unasked.
  EXPECT_NE(requests[0].body.find(live::wrapper::context_save_command(test::bin_path("vurn"))),
            std::string::npos);
  // The third request holds the tool's result. No "requires approval" text there means the command
  // ran without a permission prompt.
  EXPECT_EQ(requests[2].body.find("requires approval"), std::string::npos) << requests[2].body;
  const auto saved = util::read_file(common::psyche_dir().value() / "t.md");
  ASSERT_TRUE(saved) << requests[2].body;
  EXPECT_NE(saved->find(summary), std::string::npos) << *saved;
  // psyche-download must print the same stored summary back.
  const auto payload = test::run_process(test::bin_path("vurn"), {"live", "psyche-download", "t"});
  EXPECT_EQ(payload.exit_code, 0) << payload.err;
  EXPECT_NE(payload.out.find(summary), std::string::npos) << payload.out;
}

TEST_F(RealClaudeWrapper, ClaudeContinueInTheSelfsFolderOpensNoPsycheConversation) {
  server.script(ModelReply::text("Ready."));
  server.script(ModelReply::text("<NOTIFY>noted</NOTIFY>"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED, 1, 180s)) << log_text();
  (void)deliver_body("t-psyche", "peer", "a turn of the Psyche");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 1, 180s)) << log_text();
  const std::string psyche = psyche_session();
  ASSERT_EQ(psyche.size(), 36u);

  // The user's own session in the Self's project folder, where the agent ran.
  server.script(ModelReply::text("a conversation of the user's"));
  // The user's own --continue in the bench's work folder. It must neither pick up the Psyche's
  // session id nor see the Psyche's turns.
  const auto run = bench->run({"-p", "--continue", "--output-format", "json"}, "where were we?");
  EXPECT_EQ(run.out.find(psyche), std::string::npos) << run.out << run.err;
  const auto requests = server.model_requests();
  ASSERT_GE(requests.size(), 2u);
  // Requests from index 2 on belong to the user's run, because indices 0 and 1 were the Psyche's
  // start and message turns.
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body.find("You are the Psyche"), std::string::npos) << i;
    EXPECT_EQ(requests[i].body.find("a turn of the Psyche"), std::string::npos) << i;
  }
  EXPECT_TRUE(bench->transcript_lines(psyche).empty())
      << "no Psyche transcript among the project's conversations";
}

}  // namespace
}  // namespace vurn
