// The Psyche wrapper run as its own process against the fake `claude` and
// `tazu`: messages and their markers, the control message, sign-off, the
// loop's ends, the orphan path, pulse recovery and the hand-off to a newer
// installed version. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_psyche.h"
#include "live/context_versioning.h"
#include "live/live_home.h"
#include "live/pick_spec.h"
#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/psyche_wrapper.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/agent_ids.h"
#include "store/perches.h"
#include "store/wrapper_state.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_claude.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/same_file.h"
#include "util/spawn.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using live::wrapper::WrapperEnd;
using test::FakeClaude;
using test::FakeClaudeCall;
using test::has_resume;
using test::InProcessWrapper;
using test::is_fresh_start;
using test::kPsycheSession;
using test::kTazuSession;
using test::program_name;
using test::rule_of;
using test::Wrapper;
using test::WrapperHandoff;

TEST_F(Wrapper, AMessageIsAResumeTurnAndItsMarkersAreDelivered) {
  script_init();
  script_answer(
      "Sure thing.\n<REPLY>pong & \"more\"</REPLY>\n<NOTIFY>heads up</NOTIFY>\n<SHOUT>x</SHOUT>");
  // The sender listens on its own perch in stream mode.
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "peer", "ping <1>");

  const auto line = peer->read_line(90s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">pong &amp; &quot;more&quot;</EVENT>");
  EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty()) << "one line, once";
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE));

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u) << log_text();
  EXPECT_EQ(calls[0].args, live::wrapper::init_session_argv(rule_of()));
  EXPECT_NE(calls[0].input.find("\"t-psyche\""), std::string::npos) << "the standing instructions";
  EXPECT_NE(calls[0].input.find(live::wrapper::context_save_command(test::bin_path("vurn"))),
            std::string::npos);
  EXPECT_EQ(calls[1].args, live::wrapper::resume_session_argv(kPsycheSession, rule_of()));
  EXPECT_EQ(calls[1].input, "<EVENT type=\"msg\" from=\"peer\">ping &lt;1&gt;</EVENT>\n");
  // The Psyche works in a folder of its own, not in the Self's project.
  const fs::path work = common::psyche_work_dir("t").value();
  for (const auto& call : calls) {
    EXPECT_EQ(program_name(call), "claude");
    EXPECT_EQ(call.env_value("VURN_UNDER_WRAPPER"), std::nullopt);
    EXPECT_EQ(call.env_value("LIVE"), util::to_utf8(test::bin_path("vurn")) + " live");
    EXPECT_TRUE(util::is_same_file(util::u8path(call.cwd), work)) << call.cwd;
  }

  // The notification waits for the Self (no listener there), from the Psyche.
  const auto for_self = waiting("t");
  ASSERT_EQ(for_self.size(), 1u);
  EXPECT_EQ(for_self[0].from_id, "t-psyche");
  EXPECT_EQ(for_self[0].body, "heads up");

  // The log holds lengths, never the texts.
  const std::string log = log_text();
  EXPECT_NE(log.find(logtext::marker_reply("peer") + "13 chars"), std::string::npos) << log;
  EXPECT_NE(log.find(logtext::marker_notify("t") + "8 chars"), std::string::npos) << log;
  EXPECT_NE(log.find(logtext::MARKER_UNKNOWN + std::string("SHOUT")), std::string::npos) << log;
  for (const char* body : {"ping", "pong", "heads up"}) {
    EXPECT_EQ(log.find(body), std::string::npos) << body;
  }

  // The fresh start counted the generation and versioned the context.
  const auto status = util::read_file(common::status_dir().value() / "t.json");
  ASSERT_TRUE(status);
  const json s = json::parse(*status);
  EXPECT_EQ(s.value("generation", 0), 1);
  EXPECT_EQ(s.value("session_name", ""), "t-psyche-0");
}

TEST_F(Wrapper, ASelfIdThatFailsTheCheckStartsNothing) {
  script_init();
  const std::vector<std::string> bad_ids{"../t", "", "t psyche", std::string(65, 'a')};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    const auto ran =
        test::run_process(test::bin_path("vurn"), {"_psyche-wrapper", id, "1", "1", "s"});
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}\n");
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(util::exists(log_path()));
  EXPECT_TRUE(util::exists(psyche_ready()));
}

TEST_F(Wrapper, APulseAndACommuneAreAnsweredToTheSelf) {
  script_init();
  script_answer("<REPLY>to the self</REPLY>");
  script_answer("<REPLY>about the commune</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(2));
  ASSERT_TRUE(wait_calls(2)) << log_text();
  (void)deliver_body_anonymous("t-psyche", "COMMUNE (2026-01-01 10:00:00 UTC): working on it");
  ASSERT_TRUE(wait_calls(3)) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 2));

  const auto calls = fake.calls();
  EXPECT_TRUE(calls[1].input.starts_with("PULSE_TRIGGER (")) << calls[1].input;
  std::vector<std::string> bodies;
  for (const auto& m : waiting("t")) {
    EXPECT_EQ(m.from_id, "t-psyche");
    bodies.push_back(m.body);
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"about the commune", "to the self"})) << log_text();
}

TEST_F(Wrapper, TheControlMessageNeverReachesThePsyche) {
  script_init();
  script_answer("<REPLY>seen</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "t",
                     "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
                     "forward_to_self=true source=clear");
  ASSERT_TRUE(
      wait_for_log(logtext::FIRE_SPAWNING + std::string("12345678-1234-1234-1234-123456789012 "
                                                        "forward_to_self=true source=clear")))
      << log_text();
  // A malformed one and prose that mentions the token are ordinary messages.
  (void)deliver_body("t-psyche", "t", "what does FIRE_ECHO_COMMUNE_NOW do?");
  ASSERT_TRUE(wait_calls(2)) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].input.find("prior_session"), std::string::npos);
  EXPECT_NE(calls[1].input.find("what does FIRE_ECHO_COMMUNE_NOW do?"), std::string::npos);
  EXPECT_EQ(log_count(logtext::FIRE_RECEIVED), 1u);
}

TEST_F(Wrapper, SignoffEndsTheLoopAfterOneFinalTurnAndAnOldOneDoesNot) {
  // A sign-off left from an earlier Psyche waits in the spool.
  ASSERT_TRUE(
      common::spool_message("t-psyche", "",
                            "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01 09:00:00 UTC\">"
                            "Signoff initiated by Self</EVENT>",
                            common::vurnery_dir().value()));
  // So does a message that only talks about one: it is no sign-off.
  ASSERT_TRUE(common::spool_message("t-psyche", "peer", "what does init_signoff mean?",
                                    common::vurnery_dir().value()));
  script_init();
  script_answer("<REPLY>it ends me</REPLY>");
  script_answer("<REPLY>still here</REPLY>");
  script_answer("Saved. <NOTIFY>goodbye</NOTIFY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SIGNOFFS_DRAINED + std::string("1"))) << log_text();
  ASSERT_TRUE(wait_calls(2)) << log_text();
  (void)deliver_body("t-psyche", "peer", "are you there?");
  ASSERT_TRUE(wait_calls(3)) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::iteration_starting(3)));
  ASSERT_TRUE(wait_inner_poll());

  const auto signoff = test::run_process(test::bin_path("vurn"), {"live", "signoff", "t"});
  EXPECT_EQ(signoff.exit_code, 0) << signoff.out << signoff.err;
  const auto code = wait_wrapper(60s);
  ASSERT_EQ(code, std::optional<std::int32_t>(0)) << log_text();

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u) << log_text();
  EXPECT_NE(calls[1].input.find("what does init_signoff mean?"), std::string::npos);
  EXPECT_NE(calls[2].input.find("are you there?"), std::string::npos);
  for (int i : {1, 2}) {
    EXPECT_EQ(calls[i].input.find("Signoff initiated"), std::string::npos)
        << "the old sign-off was dropped";
  }
  EXPECT_TRUE(calls[3].input.starts_with("<EVENT type=\"init_signoff\"")) << calls[3].input;
  EXPECT_TRUE(has_resume(calls[3], kPsycheSession));
  // Within the iteration the sign-off arrived in, and the perch soft-stopped.
  EXPECT_EQ(log_count(logtext::POLL_ITERATION), 3u) << log_text();
  EXPECT_EQ(log_count(logtext::FINAL_SESSION_DONE), 1u);
  EXPECT_FALSE(util::exists(psyche_ready()));
  EXPECT_TRUE(util::exists(psyche_dir() / "info.json"));
  bool told_self = false;
  for (const auto& m : waiting("t")) told_self |= m.body == "goodbye";
  EXPECT_TRUE(told_self);
}

TEST_F(Wrapper, EmptyPollsEndTheLoopOnlyThreeInARow) {
  script_init();
  script_answer("<REPLY>ok</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_TRUE(wait_for_log(logtext::empty_poll(1)));
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_TRUE(wait_for_log(logtext::empty_poll(2)));
  // A delivery sets the count back.
  (void)deliver_body("t-psyche", "peer", "hello");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE)) << log_text();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
    ASSERT_TRUE(wait_for_log(logtext::empty_poll(n), n == 3 ? 1 : 2)) << log_text();
  }
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count(logtext::EMPTY_POLL_BACKSTOP), 1u);
  EXPECT_FALSE(util::exists(psyche_ready())) << "cleaned up";
}

TEST_F(Wrapper, ARemovedReadyFileEndsTheLoop) {
  script_init();
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  ASSERT_TRUE(wait_listening());
  ASSERT_TRUE(remove_ready());
  ASSERT_NO_FATAL_FAILURE(kill_inner_poll());
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  EXPECT_EQ(log_count(logtext::READY_GONE_AFTER_EMPTY_POLL), 1u) << log_text();
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(Wrapper, AnOrphanedSelfSignsOffAndStops) {
  script_init();
  script_answer("<REPLY>ok</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  // The Self's Claude Code process goes away while the poll listens; the
  // next iteration notices.
  ASSERT_TRUE(wait_inner_poll());
  const std::uint32_t self_pid = self_parent->pid();
  self_parent.reset();
  // Under Wine an ended process can still be opened for a moment after its
  // handle signalled; the wrapper must see it gone, as the test does.
  ASSERT_TRUE(test::eventually(10s, [&] { return !util::is_process_alive(self_pid); }))
      << "the Self's parent " << self_pid << " still runs";
  (void)deliver_body("t-psyche", "peer", "wake up");
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();

  const std::string log = log_text();
  const std::vector<std::string> order = {
      logtext::ORPHAN_FIRING,     logtext::ORPHAN_FIRED,     logtext::ORPHAN_SIGNING_OFF,
      logtext::ORPHAN_STILL_GONE, logtext::ORPHAN_CONFIRMED,
  };
  std::size_t at = 0;
  for (const auto& line : order) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The envelope went to the Psyche perch, where no poll took it any more.
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\""))
      << left[0].body;
  EXPECT_TRUE(left[0].body.ends_with("\">Signoff initiated by Self</EVENT>")) << left[0].body;
  EXPECT_EQ(fake.calls().size(), 2u);

  // Signed off as `live signoff` signs off: out of service, so offline, and
  // the picker offers the agent again.
  EXPECT_FALSE(util::exists(common::ready_file("t").value()));
  EXPECT_FALSE(common::is_perch_online("t"));
  EXPECT_EQ(live::build_pick_spec("t")["live"], false);
  const test::TempDir repo;
  common::bump_at(repo.path() / common::agent_ids_path(), "t", common::BumpKind::Start);
  const test::CwdGuard in(repo.path());
  EXPECT_EQ(live::build_pick_spec(std::nullopt), live::build_auto_spec("t"));
}

TEST_F(Wrapper, APulseWithoutAnAnswerRecoversThroughTazu) {
  script_init();
  fake.script(R"({"is_error": true, "result": "API Error: 529 overloaded"})");
  fake.script(R"({"stdout": ""})");
  script_init(kTazuSession);
  script_answer("<NOTIFY>recovered</NOTIFY>");
  script_answer("<NOTIFY>still fine</NOTIFY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(2));
  ASSERT_TRUE(wait_calls(6)) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 2)) << log_text();

  const auto calls = fake.calls();
  const std::vector<std::string> programs = {"claude", "claude", "claude", "tazu", "tazu", "tazu"};
  for (std::size_t i = 0; i < programs.size(); ++i) {
    EXPECT_EQ(program_name(calls[i]), programs[i]) << i;
  }
  EXPECT_TRUE(has_resume(calls[1], kPsycheSession));
  EXPECT_TRUE(has_resume(calls[2], kPsycheSession)) << "stage 1 retries the same turn";
  EXPECT_EQ(calls[3].args, live::wrapper::init_session_argv(rule_of())) << "stage 2 starts fresh";
  EXPECT_TRUE(has_resume(calls[4], kTazuSession));
  EXPECT_TRUE(has_resume(calls[5], kTazuSession)) << "tazu from then on";
  EXPECT_TRUE(calls[5].input.starts_with("PULSE_TRIGGER ("));
  EXPECT_EQ(
      log_count(logtext::RECOVERY_SWITCHED + std::string("tazu") + logtext::RECOVERY_SWITCHED_END),
      1u);

  const auto status = util::read_file(common::status_dir().value() / "t.json");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status).value("generation", 0), 2) << "the fresh session is a generation";
}

// ---- an agent that does not answer ------------------------------------------

TEST_F(Wrapper, AHungOrFailingAgentKeepsEachMessageUntilATurnAnswersIt) {
  // Each way a run can fail, once for one message (a message gets no
  // recovery). The message then waits for a later iteration, whose turn
  // answers it.
  struct Mode {
    const char* name;
    const char* failure;
  };
  const std::vector<Mode> modes = {
      {"exit-1", R"({"stdout": "", "exit": 1})"},
      {"overloaded", R"({"is_error": true, "result": "API Error: 529 overloaded_error"})"},
      {"crash", R"({"stdout": "{\"type\":\"result\",\"is_error\":false,\"res", "crash": true})"},
      {"hang", R"({"delay_ms": 60000, "result": "far too late"})"},
      {"silent", R"({"stdout": ""})"},
  };
  script_init();
  for (const Mode& m : modes) {
    fake.script(m.failure);
    script_answer(std::string("<REPLY>ack ") + m.name + "</REPLY>");
  }
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper loop(*this, short_config());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();

  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    (void)deliver_body("t-psyche", "peer", std::string("about ") + m.name);
    // A hang takes one of the turn's limits.
    const auto line = peer->read_line(300s);
    ASSERT_TRUE(line) << log_text();
    EXPECT_EQ(*line,
              std::string("<EVENT type=\"msg\" from=\"t-psyche\">ack ") + m.name + "</EVENT>");
    // Fed to the failed turn, then to the later turn that answered it.
    EXPECT_EQ(calls_with(std::string("about ") + m.name), 1u + 1u);
  }
  EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty()) << "one reply each";
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, modes.size()));
  EXPECT_EQ(log_count(logtext::STAYS_IN_SPOOL), modes.size());
  // The hung turn said so while it ran, and its agent was ended.
  EXPECT_GE(log_count(logtext::turn_still_waiting("claude")), 1u) << log_text();
  for (std::size_t n = 0; n < fake.calls().size(); ++n) {
    EXPECT_TRUE(call_gone_soon(n)) << "call " << n << " left running";
  }
  // Done with, every one: nothing waits in the Psyche's spool.
  EXPECT_TRUE(waiting("t-psyche").empty());
  EXPECT_EQ(log_count(logtext::GAVE_UP), 0u);
}

TEST_F(Wrapper, MessagesFromManySendersThroughFailingTurnsAreEachAnsweredOnce) {
  // Two of the first turns fail while four senders keep sending, so held
  // rows and new ones meet in the spool: a failed message waits behind
  // those that came after it. Every other turn answers. (More failures
  // could meet one message three times, which gives it up.)
  constexpr int kSenders = 4;
  constexpr int kEach = 6;
  constexpr int kFailed = 2;
  script_init();
  for (int i = 0; i < kFailed; ++i) {
    fake.script(R"({"stdout": "", "exit": 1})");
    script_answer("<REPLY>ok</REPLY>");
  }
  for (int i = kFailed; i < kSenders * kEach; ++i) script_answer("<REPLY>ok</REPLY>");
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper loop(*this, short_config());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) {
        (void)deliver_body("t-psyche", "peer",
                           "s" + std::to_string(s) + "-m" + std::to_string(i) + ".");
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  for (auto& t : senders) t.join();
  int replies = 0;
  while (replies < kSenders * kEach) {
    const auto line = peer->read_line(120s);
    ASSERT_TRUE(line) << replies << " replies\n" << log_text();
    EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">ok</EVENT>");
    ++replies;
  }
  EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty()) << "no reply twice";
  // Each message went to the turn that answered it, and to those that
  // failed it before.
  std::size_t fed = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      const std::string m = "s" + std::to_string(s) + "-m" + std::to_string(i) + ".";
      const std::size_t n = calls_with(m);
      EXPECT_GE(n, 1u) << m;
      fed += n;
    }
  }
  EXPECT_EQ(fed, std::size_t{kSenders * kEach + kFailed}) << log_text();
  EXPECT_EQ(fake.calls().size(), 1u + kSenders * kEach + kFailed);
  EXPECT_EQ(log_count(logtext::STAYS_IN_SPOOL), std::size_t{kFailed});
  EXPECT_TRUE(waiting("t-psyche").empty()) << "every held row released";
}

TEST_F(Wrapper, AMessageNoTurnAnswersIsGivenUpWithANoticeToTheSelf) {
  script_init();
  for (int i = 0; i < 3; ++i) fake.script(R"({"is_error": true, "result": "API Error: 529"})");
  script_answer("<REPLY>the next one</REPLY>");
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper loop(*this, short_config());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "peer", "please look at <this> & that\nand a second line");
  ASSERT_TRUE(wait_for_log(logtext::GAVE_UP + std::string("3 failed turns"))) << log_text();
  (void)deliver_body("t-psyche", "peer", "next");
  const auto line = peer->read_line(120s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">the next one</EVENT>");

  EXPECT_EQ(calls_with("please look at"), 3u) << "three turns, none retried at once";
  const auto for_self = waiting("t");
  ASSERT_EQ(for_self.size(), 1u) << log_text();
  EXPECT_EQ(for_self[0].from_id, "t-psyche");
  EXPECT_EQ(for_self[0].body,
            "The Psyche t-psyche gave up a message from peer after 3 failed turns; its first "
            "line: please look at <this> & that");
  EXPECT_TRUE(waiting("t-psyche").empty());
  EXPECT_EQ(log_text().find("please look"), std::string::npos) << "no body in the log";
}

TEST_F(Wrapper, AMessageTheSpoolCannotKeepIsRetriedFromMemory) {
  script_init();
  fake.script(R"({"stdout": "", "exit": 1})");
  script_answer("<REPLY>kept in mind</REPLY>");
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper loop(*this, short_config());
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  ASSERT_TRUE(wait_registered());
  ASSERT_NO_FATAL_FAILURE(break_psyche_spool());
  (void)deliver_body("t-psyche", "peer", "no room");
  const auto line = peer->read_line(120s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">kept in mind</EVENT>");
  EXPECT_EQ(calls_with("no room"), 2u) << log_text();
  EXPECT_EQ(log_count(logtext::STAYS_IN_MEMORY), 1u) << log_text();
  EXPECT_EQ(log_count(logtext::FEEDING_AGAIN), 1u);
}

TEST_F(Wrapper, AMessageHeldInMemoryOnlyIsKeptInTheSpoolByAStopMidTurn) {
  script_init();
  fake.script(R"({"stdout": "", "exit": 1})");
  fake.script(R"({"delay_ms": 60000, "result": "<REPLY>never</REPLY>"})");
  {
    InProcessWrapper loop(*this, short_config());
    // The spool works again before the stop.
    ASSERT_NO_FATAL_FAILURE(feed_again_from_memory_only());
    stop = true;
    ASSERT_EQ(loop.wait(), std::optional<WrapperEnd>(WrapperEnd::interrupted)) << log_text();
  }
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u) << log_text();
  EXPECT_NE(left[0].body.find("no room"), std::string::npos) << left[0].body;
  EXPECT_EQ(log_count(logtext::KEPT_AT_STOP), 1u) << log_text();
  EXPECT_EQ(log_count(logtext::LOST_AT_STOP), 0u);
}

TEST_F(Wrapper, AMessageHeldInMemoryOnlyIsKeptInTheSpoolWhenTheReadyFileGoes) {
  const fs::path let_go = scratch.path() / "let-the-turn-end";
  script_init();
  fake.script(R"({"stdout": "", "exit": 1})");
  fake.script(json{{"gate", util::to_utf8(let_go)}, {"stdout", ""}, {"exit", 1}}.dump());
  {
    InProcessWrapper loop(*this, short_config());
    // The turn that feeds it again fails too, once the spool works again and
    // the Psyche is out of service: the loop ends with it in memory.
    ASSERT_NO_FATAL_FAILURE(feed_again_from_memory_only());
    ASSERT_TRUE(remove_ready());
    ASSERT_TRUE(util::touch_file(let_go));
    ASSERT_EQ(loop.wait(), std::optional<WrapperEnd>(WrapperEnd::stopped)) << log_text();
  }
  EXPECT_EQ(log_count(logtext::STAYS_IN_MEMORY), 2u) << log_text();
  EXPECT_EQ(log_count(logtext::WRAPPER_STOPPED), 1u);
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u) << log_text();
  EXPECT_NE(left[0].body.find("no room"), std::string::npos) << left[0].body;
  EXPECT_EQ(log_count(logtext::KEPT_AT_STOP), 1u) << log_text();
}

TEST_F(Wrapper, APsycheWhoseSessionStartsOnlyLaterAnswersWhatWaitedForIt) {
  fake.script(R"({"is_error": true, "result": "API Error: 529"})");
  fake.script(R"({"stdout": "", "exit": 1})");
  script_init();
  script_answer("<REPLY>at last</REPLY>");
  // Sent before the wrapper has a session: it waits in the spool.
  (void)deliver_body("t-psyche", "peer", "early bird");
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper loop(*this, short_config());
  const auto line = peer->read_line(120s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">at last</EVENT>");
  EXPECT_EQ(calls_with("early bird"), 1u);
  EXPECT_EQ(log_count(logtext::SESSION_ATTEMPT), 2u) << log_text();
  EXPECT_TRUE(waiting("t-psyche").empty());
}

TEST_F(Wrapper, WithoutAClaudeToStartThePsycheStopsAndKeepsItsMessagesForTheRevive) {
  const std::string with_fake = util::env_utf8("PATH").value_or("");
  env.set("PATH", with_fake.substr(with_fake.find(test::kPathSep) + 1));
  (void)deliver_body("t-psyche", "peer", "are you there");
  {
    InProcessWrapper loop(*this, short_config());
    ASSERT_EQ(loop.wait(), std::optional<WrapperEnd>(WrapperEnd::stopped)) << log_text();
  }
  EXPECT_EQ(log_count(logtext::session_start_failed("claude") + "spawn failed"), 3u) << log_text();
  // Nothing was taken: the message waits, the Self was told once, and the
  // Psyche is out of service, so the listings show it offline.
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].body, "are you there");
  const auto for_self = waiting("t");
  ASSERT_EQ(for_self.size(), 1u);
  EXPECT_TRUE(for_self[0].body.starts_with("The Psyche t-psyche is not running"))
      << for_self[0].body;
  EXPECT_FALSE(util::exists(psyche_ready()));
  const auto listed = test::run_process(test::bin_path("vurn"), {"live", "list"});
  EXPECT_NE(listed.out.find("offline"), std::string::npos) << listed.out;

  // A revive while there still is no claude starts nothing.
  util::SubprocessOptions refused;
  refused.program = test::bin_path("vurn");
  refused.args = {"live", "revive", "t"};
  refused.cwd = scratch.path();
  const auto no = util::run_subprocess(refused, {}, util::deadline_in(120s));
  ASSERT_TRUE(no);
  EXPECT_EQ(no->exit_code, 1);
  EXPECT_NE(no->err.find("`claude` cannot be started"), std::string::npos) << no->err;
  EXPECT_FALSE(live::read_wrapper_pid("t"));

  env.set("PATH", with_fake);
  expect_revive_answers("are you there", "here now", 1);
}

TEST_F(Wrapper, ARepliesToABriefOrToThePsycheItselfGoToTheSelf) {
  script_init();
  script_answer("<REPLY>about the brief</REPLY>");
  script_answer("<REPLY>to myself?</REPLY>");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  // As `_echo-commune` sends a brief: no sender, the Psyche's id as `from`.
  (void)deliver_body_anonymous("t-psyche",
                               "<EVENT type=\"echo_commune\" from=\"t-psyche\" "
                               "timestamp=\"2026-05-14T12:00:00Z\" note=\"Echo commune brief\">"
                               "the Self refactored the parser</EVENT>");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE)) << log_text();
  (void)deliver_body("t-psyche", "t-psyche", "a note to self");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE, 2)) << log_text();
  // No reply comes back as a new message: the loop is quiet again.
  ASSERT_TRUE(wait_for_log(logtext::iteration_starting(3)));
  ASSERT_TRUE(wait_listening());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.calls().size(), 3u) << log_text();
  EXPECT_EQ(log_count(logtext::marker_reply("t")), 2u) << log_text();
  EXPECT_TRUE(waiting("t-psyche").empty());
  std::vector<std::string> bodies;
  for (const auto& m : waiting("t")) {
    EXPECT_EQ(m.from_id, "t-psyche");
    bodies.push_back(m.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"about the brief", "to myself?"}));
}

TEST_F(Wrapper, AHandOffRecordWithAMalformedSessionIdStartsAFreshSession) {
  const fs::path record = psyche_dir() / "wrapper-state.json";
  ASSERT_TRUE(common::write_atomic(record, {"--dangerously-skip-permissions", 4, 1714000000}));
  script_init();
  script_answer("<REPLY>fresh</REPLY>");
  util::EnvList child_env = util::current_environment();
  child_env.emplace_back("VORQ_WRAPPER_HANDOFF", "1");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600, test::bin_path("vurn"), child_env));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "peer", "hello");
  ASSERT_TRUE(wait_for_log(logtext::TURN_DONE)) << log_text();
  EXPECT_EQ(log_count(logtext::RECORD_REFUSED), 1u) << log_text();
  EXPECT_EQ(log_count(logtext::HANDOFF_HYDRATED), 0u);
  EXPECT_FALSE(util::exists(record)) << "read once and deleted";
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(is_fresh_start(calls[0]));
  EXPECT_TRUE(has_resume(calls[1], kPsycheSession));
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_NE(arg, "--dangerously-skip-permissions");
  }
}

// ---- ended half-way -----------------------------------------------------------

TEST_F(Wrapper, AStopRequestMidTurnKeepsTheMessageForTheNextWrapper) {
  script_init();
  fake.script(R"({"delay_ms": 60000, "result": "<REPLY>never</REPLY>"})");
  const std::uint32_t self = util::current_pid();
  ASSERT_TRUE(
      util::atomic_write_string(common::wrapper_pid_file("t").value(), std::to_string(self)));
  {
    InProcessWrapper loop(*this, short_config());
    ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
    (void)deliver_body("t-psyche", "peer", "keep me");
    ASSERT_TRUE(wait_calls(2)) << log_text();
    stop = true;
    ASSERT_EQ(loop.wait(), std::optional<WrapperEnd>(WrapperEnd::interrupted)) << log_text();
  }
  EXPECT_EQ(log_count(logtext::STOP_REQUESTED), 1u) << log_text();
  EXPECT_EQ(log_count(logtext::WRAPPER_STOPPED), 0u) << "no soft stop";
  EXPECT_FALSE(util::exists(common::wrapper_pid_file("t").value()));
  EXPECT_TRUE(call_gone_soon(1)) << "its agent ended";
  const auto left = waiting("t-psyche");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].body.find("keep me"), std::string::npos);

  // The next wrapper feeds it once and is done with it.
  stop = false;
  script_init();
  script_answer("<REPLY>kept</REPLY>");
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);
  InProcessWrapper next(*this, short_config());
  const auto line = peer->read_line(120s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">kept</EVENT>");
  EXPECT_EQ(calls_with("keep me"), 2u) << "the ended turn and the answered one";
  EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty());
  EXPECT_TRUE(waiting("t-psyche").empty());
}

TEST_F(Wrapper, AWrapperKilledMidTurnLeavesItsMessageForTheRevive) {
  script_init();
  fake.script(R"({"delay_ms": 60000, "result": "<REPLY>never</REPLY>"})");
  ASSERT_NO_FATAL_FAILURE(start_wrapper(3600));
  ASSERT_TRUE(util::atomic_write_string(common::wrapper_pid_file("t").value(),
                                        std::to_string(wrapper->pid())));
  ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
  (void)deliver_body("t-psyche", "peer", "survive this");
  ASSERT_TRUE(wait_calls(2)) << log_text();
  wrapper->kill();
  (void)wrapper->wait();
  // Its agent may have gone with it, and its number to another test.
  (void)test::end_if_in_this_home(call_pid(1));
  // Fed to the killed turn and to the revived one's, which answers.
  expect_revive_answers("survive this", "survived", 2);
}

// ---- hand-off to a newer installed version -----------------------------------

TEST_F(WrapperHandoff, ANewerVersionTakesOverTheSameSessionWithoutLosingAMessage) {
  constexpr int kMessages = 12;
  script_init();
  for (int i = 0; i < kMessages + 4; ++i) script_answer("noted");
  const std::uint32_t old_pid = start_installed_wrapper();
  ASSERT_FALSE(HasFailure());

  // Messages go out one after another while the newer version arrives, and
  // some after it is in place: the inner poll under the wrapper leaves the
  // hand-off to the wrapper's next iteration, so a message must wake it once
  // the newer version is there (copying the executable may take longer on a
  // loaded machine than the first messages do).
  const auto send = [&](int i) {
    (void)deliver_body("t-psyche", "peer", "m-" + std::to_string(i) + ".");
    std::this_thread::sleep_for(150ms);
  };
  std::thread sender([&] {
    for (int i = 0; i < kMessages / 2; ++i) send(i);
  });
  std::this_thread::sleep_for(500ms);
  (void)install("1.10.1");
  point_manifest_at("1.10.1");
  sender.join();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = kMessages / 2; i < kMessages; ++i) send(i);

  EXPECT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  ASSERT_TRUE(wait_for_log(logtext::HANDOFF_HYDRATED)) << log_text();
  const auto successor = live::read_wrapper_pid("t");
  ASSERT_TRUE(successor);
  EXPECT_NE(*successor, old_pid);
  EXPECT_TRUE(util::is_process_alive(*successor));
  other_wrapper = successor;
  // The old process is gone: its own handle saw it end (on Windows the pid
  // stays open while this test holds that handle, so it is not asked by pid).
  EXPECT_TRUE(wrapper->exit_code().has_value());

  // Every message reached the Psyche exactly once, all in the one session.
  std::multiset<std::string> seen;
  (void)test::eventually(
      90s,
      [&] {
        seen.clear();
        for (const auto& call : fake.calls()) {
          for (int i = 0; i < kMessages; ++i) {
            const std::string m = "m-" + std::to_string(i) + ".";
            if (call.input.find(m) != std::string::npos) seen.insert(m);
          }
        }
        return seen.size() >= kMessages;
      },
      50ms);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(seen.count("m-" + std::to_string(i) + "."), 1u) << i << "\n" << log_text();
  }
  const auto calls = fake.calls();
  std::size_t fresh = 0;
  for (const auto& call : calls) {
    if (is_fresh_start(call)) ++fresh;
    else EXPECT_TRUE(has_resume(call, kPsycheSession));
  }
  EXPECT_EQ(fresh, 1u) << "no second fresh start";
  EXPECT_TRUE(util::exists(psyche_ready()));
  EXPECT_FALSE(util::exists(psyche_dir() / "wrapper-state.json")) << "read and deleted";
}

TEST_F(WrapperHandoff, ASuccessorThatCannotRunLeavesTheWrapperServingAndIsTriedAgainOnceItChanges) {
  script_init();
  for (int i = 0; i < 8; ++i) script_answer("<REPLY>noted</REPLY>");
  const std::uint32_t old_pid = start_installed_wrapper();
  ASSERT_FALSE(HasFailure());
  auto peer = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "peer", "listen"});
  ASSERT_TRUE(peer);

  // A newer version whose executable was cut short, as by an install that
  // stopped half-way: it can be started, but it cannot run.
  const fs::path newer = install("1.10.1");
  const auto whole = util::read_file(newer);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(util::write_file(newer, whole->substr(0, 4096)));
  ASSERT_NO_FATAL_FAILURE(point_manifest_at("1.10.1"));
  for (int i = 0; i < 3; ++i) {
    (void)deliver_body("t-psyche", "peer", "m-" + std::to_string(i) + ".");
    const auto line = peer->read_line(120s);
    ASSERT_TRUE(line) << i << "\n" << log_text();
    EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"t-psyche\">noted</EVENT>");
  }
  ASSERT_TRUE(wait_for_log(logtext::HANDOFF_REFUSING)) << log_text();
  EXPECT_FALSE(wrapper->exit_code()) << "still serving:\n" << log_text();
  EXPECT_EQ(live::read_wrapper_pid("t"), std::optional<std::uint32_t>(old_pid));
  EXPECT_FALSE(util::exists(psyche_dir() / "wrapper-state.json"));
  EXPECT_EQ(log_count(logtext::EMPTY_POLL_BACKSTOP), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls_with("m-" + std::to_string(i) + "."), 1u) << i;

  // Once the install is complete the next message's iteration hands over.
  // The install completes as an installer's does, written beside and renamed
  // over, so the wrapper never meets the file half-written.
  ASSERT_TRUE(util::atomic_write_string(newer, *whole));
  std::error_code ec;
  fs::permissions(newer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  ASSERT_FALSE(ec) << ec.message();
  (void)deliver_body("t-psyche", "peer", "m-3.");
  ASSERT_EQ(wait_wrapper(), std::optional<std::int32_t>(0)) << log_text();
  const auto successor = live::read_wrapper_pid("t");
  ASSERT_TRUE(successor);
  EXPECT_NE(*successor, old_pid);
  other_wrapper = successor;
  ASSERT_TRUE(wait_for_log(logtext::HANDOFF_HYDRATED)) << log_text();
  const auto line = peer->read_line(120s);
  ASSERT_TRUE(line) << log_text();
  EXPECT_EQ(calls_with("m-3."), 1u);
}

}  // namespace
}  // namespace vurn
