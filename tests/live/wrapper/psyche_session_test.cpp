// The Psyche's session driven directly against the fake `claude` and `tazu`:
// how fresh starts count generations, what a turn hands the coding agent,
// a recovery whose second stage fails, and none for a message.
#include "live/wrapper/psyche_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_psyche.h"
#include "live/wrapper/psyche_turn.h"
#include "store/vurnery.h"
#include "util/fs.h"

namespace vurn {
namespace {

using live::wrapper::PsycheSession;
using live::wrapper::WrapperContext;
using test::has_resume;
using test::kPsycheSession;
using test::program_name;
using Turn = PsycheSession::Turn;

// Uses the Wrapper fixture, whose fake programs take queued outputs through fake.script and return
// the calls they received through fake.calls.
class PsycheSessionRun : public test::Wrapper {
 protected:
  // A missing file gives 0, so a test expecting a generation of 1 or more fails instead of passing
  // by default.
  std::uint32_t status_generation() const {
    const auto text = util::read_file(common::status_dir().value() / "t.json");
    return text ? nlohmann::json::parse(*text).value("generation", 0u) : 0u;
  }
};

// Worked example: a cold session starts at generation 1, and its two fresh starts give 1 and then
// 2, because the first start keeps the config's generation. An adopted handoff at 5 gives 6 and
// then 7.
TEST_F(PsycheSessionRun, EveryFreshStartButAColdWrappersFirstIsAGenerationOfItsOwn) {
  for (const bool adopted : {false, true}) {
    const WrapperContext context(short_config());  // generation 1
    PsycheSession session(context, [] { return false; });
    if (adopted) {
      // A handoff whose session id does not have the session shape is refused and leaves the
      // session cold.
      EXPECT_FALSE(session.adopt({"not-a-session", 5, 0})) << "nothing taken";
      EXPECT_FALSE(session.hydrated_from_handoff());
      ASSERT_TRUE(session.adopt({kPsycheSession, 5, 0}));
      EXPECT_TRUE(session.hydrated_from_handoff());
      EXPECT_EQ(session.handoff_record().session_uuid, kPsycheSession);
    }
    const std::uint32_t before = session.gen();
    EXPECT_EQ(before, adopted ? 5u : 1u);
    for (std::uint32_t start = 0; start < 2; ++start) {
      script_init();
      ASSERT_TRUE(session.init_session("claude")) << log_text();
      const std::uint32_t expected = before + start + (adopted ? 1 : 0);
      EXPECT_EQ(session.gen(), expected) << adopted << " " << start;
      // The new generation must also reach the status file and the handoff record, not just the
      // session.
      EXPECT_EQ(status_generation(), expected);
      EXPECT_EQ(session.handoff_record().gen, expected);
    }
  }
}

TEST_F(PsycheSessionRun, ATurnWithoutASessionStartsOneAndResumesIt) {
  const WrapperContext context(short_config());
  PsycheSession session(context, [] { return false; });
  script_init();
  // The answer takes a moment, so the turn's child time has something to count.
  fake.script(nlohmann::json{{"result", "<REPLY>hi</REPLY>"}, {"delay_ms", 30}}.dump());
  std::optional<std::string> answer;
  // The fake records two calls for this turn: a fresh start that yields a session id, then a
  // resume that carries the message.
  EXPECT_EQ(session.answer_turn("hello\n", false, answer), Turn::answered);
  EXPECT_EQ(answer, std::optional<std::string>("<REPLY>hi</REPLY>"));

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(test::is_fresh_start(calls[0]));
  EXPECT_EQ(calls[1].args, live::wrapper::resume_session_argv(kPsycheSession, test::rule_of()));
  EXPECT_EQ(calls[1].input, "hello\n") << "no alarms, so no passive context";
  // The child time must cover at least the 30 ms delay scripted into the answer.
  EXPECT_GE(session.child_time().count(), 30);
}

TEST_F(PsycheSessionRun, ARecoveryWhoseFreshStartFailsKeepsTheCodingAgent) {
  const WrapperContext context(short_config());
  PsycheSession session(context, [] { return false; });
  script_init();
  ASSERT_TRUE(session.start_first_session());
  // The three queued outputs fail calls 1 to 3; calls[3] below confirms that the third of these is
  // tazu's fresh start.
  fake.script(R"({"is_error": true, "result": "API Error: 529"})");
  fake.script(R"({"stdout": ""})");
  fake.script(R"({"is_error": true, "result": "no session"})");  // tazu's fresh start
  std::optional<std::string> answer;
  // This turn passes true and a pulse text, and recovery runs; the message turn in the last test
  // passes false and gets none.
  EXPECT_EQ(session.answer_turn("PULSE_TRIGGER (now)\n", true, answer), Turn::unanswered);
  EXPECT_FALSE(answer);
  // Exactly one line is logged: when the second stage fails, the current agent program stays in
  // use.
  EXPECT_EQ(log_count("[RECOVERY] stage 2 failed; keeping cli_binary=claude"), 1u) << log_text();

  script_answer("back");
  EXPECT_EQ(session.answer_turn("again\n", false, answer), Turn::answered);
  const auto calls = fake.calls();
  // The five calls are the init, the failed resume, the empty run, tazu's start, and the new
  // resume, which claude makes on the old session id.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(program_name(calls[3]), "tazu");
  EXPECT_EQ(program_name(calls[4]), "claude");
  EXPECT_TRUE(has_resume(calls[4], kPsycheSession)) << "the same session as before";
}

TEST_F(PsycheSessionRun, AMessageWithoutAnAnswerIsNoRecovery) {
  const WrapperContext context(short_config());
  PsycheSession session(context, [] { return false; });
  script_init();
  ASSERT_TRUE(session.start_first_session());
  // Only one failure is queued; the answer after it serves the later turn.
  fake.script(R"({"is_error": true, "result": "API Error: 529"})");
  script_answer("<REPLY>later</REPLY>");
  std::optional<std::string> answer;
  const std::string message = "<EVENT type=\"msg\" from=\"peer\">hello</EVENT>\n";
  EXPECT_EQ(session.answer_turn(message, false, answer), Turn::unanswered);
  EXPECT_FALSE(answer);
  // Two calls in total: the init and the single failed resume.
  EXPECT_EQ(fake.calls().size(), 2u) << "one run, no retry and no fresh start";
  EXPECT_EQ(log_count("[RECOVERY]"), 0u) << log_text();

  // The later turn for it resumes the same session with the same agent.
  EXPECT_EQ(session.answer_turn(message, false, answer), Turn::answered);
  EXPECT_EQ(answer, std::optional<std::string>("<REPLY>later</REPLY>"));
  const auto calls = fake.calls();
  // The third call is the later turn itself, made with the same program and the same session id.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(program_name(calls[2]), "claude");
  EXPECT_TRUE(has_resume(calls[2], kPsycheSession));
}

}  // namespace
}  // namespace vurn
