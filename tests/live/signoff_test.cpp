// The sign-off: the envelope, the HAS_PSYCHE word, what reaches the Psyche,
// which recorded process is ended and what stays of the Self's perch.
#include "live/signoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "live/live_home.h"
#include "msg/registry.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/ascii_case.h"
#include "util/process_tree.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::PerchState;
using common::PidValue;

// In each case the payload is the envelope with the given timestamp copied into its attribute and
// the fixed sign-off text. The FINAL COMMUNE part, after two <br>, appears whenever a commune is
// given, even an empty one. The commune's <, & and line feed are kept as they are.
TEST(InitSignoffPayload, ShortAndFinalCommuneFormsAreBuiltUnescaped) {
  struct Case {
    std::optional<std::string> commune;
    std::string expected;
  };
  const std::string open = "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01 00:00:00 PST\">";
  const Case cases[] = {
      {std::nullopt, open + "Signoff initiated by Self</EVENT>"},
      {"shutting down for the night",
       open +
           "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>"},
      {"", open + "Signoff initiated by Self<br><br>FINAL COMMUNE:<br></EVENT>"},
      {"a < b & c\nd",
       open + "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>a < b & c\nd</EVENT>"},
  };
  for (const Case& c : cases) {
    const std::string got =
        live::compose_init_signoff_payload("2026-01-01 00:00:00 PST", c.commune);
    EXPECT_EQ(got, c.expected);
    // The older "INIT_SIGNOFF (" prefix never appears, yet a lower-cased search still finds
    // init_signoff through the type attribute.
    EXPECT_EQ(got.find("INIT_SIGNOFF ("), std::string::npos);
    EXPECT_NE(util::ascii_lower(got).find("init_signoff"), std::string::npos);
  }
  // The timestamp is copied verbatim whatever its form, here an ISO time with an offset rather
  // than a zone name.
  EXPECT_EQ(live::compose_init_signoff_payload("2026-05-13T21:53:23-07:00", std::nullopt),
            "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T21:53:23-07:00\">Signoff "
            "initiated by Self</EVENT>");
}

// A row counts only when its sender is empty and its body is a whole envelope (one trailing line
// feed allowed) or begins with the older INIT_SIGNOFF form.
TEST(InitSignoffRow, OnlyASignoffItselfCountsNotAMessageThatMentionsOne) {
  const std::string envelope = live::compose_init_signoff_payload("2026-01-01 00:00:00 PST", "bye");
  struct Case {
    const char* name;
    std::string from;
    std::string body;
    bool signoff;
  };
  // The cases that do not count are a named sender, prose that mentions the word, an event of
  // another type, and an envelope whose last three characters are cut, so that it ends in "</EVE"
  // instead of the closing tag.
  const Case cases[] = {
      {"the envelope", "", envelope, true},
      {"with a line feed after it", "", envelope + "\n", true},
      {"the older form", "", "INIT_SIGNOFF (2026-01-01 09:00): done for today", true},
      {"the envelope from a sender", "peer", envelope, false},
      {"a question about it", "peer", "what does init_signoff do?", false},
      {"prose with no sender", "", "the init_signoff envelope ends a Psyche", false},
      {"an envelope of another type", "", "<EVENT type=\"msg\" from=\"\">init_signoff</EVENT>",
       false},
      {"cut short", "", envelope.substr(0, envelope.size() - 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live::is_init_signoff_row(c.from, c.body), c.signoff) << c.name;
  }
}

// A missing word means true. Only the exact lower-case words true/yes/1 and false/no/0 are
// accepted. Empty, capitalised, padded or other text is an error whose message quotes the input
// inside single quotes.
TEST(HasPsycheWord, KnownWordsAndErrors) {
  for (const char* yes : {"true", "yes", "1"}) EXPECT_EQ(live::parse_has_psyche(yes), true) << yes;
  EXPECT_EQ(live::parse_has_psyche(std::nullopt), true);
  for (const char* no : {"false", "no", "0"}) EXPECT_EQ(live::parse_has_psyche(no), false) << no;
  for (const char* bad : {"", "TRUE", "Yes", "2", "maybe", " true"}) {
    const auto r = live::parse_has_psyche(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("invalid HAS_PSYCHE '" + std::string(bad) + "'"), std::string::npos);
  }
}

// Helpers for a Self perch. fill_perch lays down marker files and two inbox files, and
// expect_soft_stopped checks what the sign-off leaves behind.
class Signoff : public test::LiveHome {
 protected:
  static void fill_perch(const fs::path& dir) {
    for (const char* f : {"poison", ".idle-ready", ".has-messages"})
      ASSERT_TRUE(util::touch_file(dir / f));
    fs::create_directories(dir / "inbox");
    ASSERT_TRUE(util::touch_file(dir / "inbox" / "a.msg"));
    // b.txt has no .msg extension, so expect_soft_stopped can show that the stop clears only
    // message files from the inbox.
    ASSERT_TRUE(util::touch_file(dir / "inbox" / "b.txt"));
  }
  static void expect_soft_stopped(const fs::path& dir) {
    for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages"})
      EXPECT_FALSE(util::exists(dir / f)) << f;
    EXPECT_FALSE(util::exists(dir / "inbox" / "a.msg"));
    EXPECT_TRUE(util::exists(dir / "inbox" / "b.txt"));
    // The stop removes the ready and marker files but keeps the perch record itself.
    EXPECT_TRUE(util::exists(dir / "info.json"));
  }
};

// When the Psyche perch is ready, exactly one row is spooled to it, with an empty sender. The
// pattern expects a date, a time and a capital-letter zone name in the timestamp, followed by the
// commune "bye".
TEST_F(Signoff, AReadyPsycheGetsTheEnvelopeAndTheCursorMoves) {
  const auto self = add({.id = "me", .state = PerchState::Live});
  fill_perch(self);
  add({.id = "me-psyche", .state = PerchState::Psyche});  // ready, pid "BUSY": spooled
  const auto r = live::signoff_result("me", true, "bye");
  EXPECT_TRUE(r.signed_off);
  EXPECT_TRUE(r.has_psyche);
  EXPECT_TRUE(r.psyche_notified);
  const auto rows = test::spooled("me-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(test::matches(
      rows[0].body,
      "<EVENT type=\"init_signoff\" timestamp=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "[A-Z]+\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>bye</EVENT>"))
      << rows[0].body;
  // The Self's last-commune epoch file is written when the Psyche was notified. It must hold a
  // positive integer with no leading zero.
  const auto cursor = util::read_file(common::last_commune_epoch_path("me").value());
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(test::matches(*cursor, "[1-9][0-9]*")) << *cursor;
  expect_soft_stopped(self);
}

// In the first case the Psyche perch exists but is not ready. In the third it is ready, but
// has_psyche is false, so readiness alone must not make the sign-off send anything.
TEST_F(Signoff, NoReadyPsycheOrNoPsycheSendsNothingButStillStops) {
  struct Case {
    const char* what;
    bool psyche_perch;
    bool has_psyche;
  };
  const Case cases[] = {{"psyche perch not ready", true, true},
                        {"no psyche perch", false, true},
                        {"has_psyche false", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty vurnery directory, so a spooled row or cursor from one case
    // cannot show up in the next.
    fs::remove_all(common::vurnery_dir().value());
    const auto self = add({.id = "me", .state = PerchState::Live});
    fill_perch(self);
    if (c.psyche_perch)
      add({.id = "me-psyche", .state = PerchState::Psyche, .ready = !c.has_psyche});
    const auto r = live::signoff_result("me", c.has_psyche, std::nullopt);
    EXPECT_TRUE(r.signed_off);
    EXPECT_EQ(r.has_psyche, c.has_psyche);
    EXPECT_FALSE(r.psyche_notified);
    EXPECT_TRUE(test::spooled("me-psyche").empty());
    // With nothing sent, no last-commune cursor is written.
    EXPECT_FALSE(util::exists(common::last_commune_epoch_path("me").value()));
    expect_soft_stopped(self);
  }
}

// A recorded pid is ended only when it is the Self's own `vurn poll me`. Every other running pid
// is left and reported through left_pid.
TEST_F(Signoff, OnlyTheSelfsOwnLiveProcessIsEnded) {
  // Pid 0 and this process's own pid end nothing.
  for (const std::uint32_t pid : {0u, util::current_pid()}) {
    const auto self = add({.id = "me", .state = PerchState::Live, .pid = PidValue::number(pid)});
    const auto r = live::signoff_result("me", false, std::nullopt);
    EXPECT_FALSE(r.ended_pid);
    // Even when no process is ended, the Self leaves service: its ready file is gone.
    EXPECT_FALSE(util::exists(self / "ready"));
  }
  // A recorded pid now held by a program of another name is left running.
  auto stranger = sleeper("editor");
  ASSERT_TRUE(stranger);
  // Adding "me" again rewrites the perch so that it records the new pid.
  add({.id = "me", .state = PerchState::Live, .pid = PidValue::number(stranger->pid())});
  const auto left = live::signoff_result("me", false, std::nullopt);
  EXPECT_FALSE(left.ended_pid);
  EXPECT_EQ(left.left_pid, stranger->pid());
  EXPECT_TRUE(util::is_process_alive(stranger->pid()));
  // A program with a vurn name that is not this perch's poll is left too.
  auto lookalike = sleeper("vurn-listener");
  ASSERT_TRUE(lookalike);
  add({.id = "me", .state = PerchState::Live, .pid = PidValue::number(lookalike->pid())});
  const auto kept = live::signoff_result("me", false, std::nullopt);
  EXPECT_FALSE(kept.ended_pid);
  EXPECT_EQ(kept.left_pid, lookalike->pid());
  // The Self's listener, a `vurn poll me`, is ended.
  auto listener = stream_poll("me");
  ASSERT_TRUE(listener);
  const auto ended = live::signoff_result("me", false, std::nullopt);
  EXPECT_EQ(ended.ended_pid, listener->pid());
  EXPECT_EQ(listener->wait(), 0);  // through its own release
}

// The whole road: `live signoff` from the Self's shell, the Psyche's stream
// poll printing the envelope as it was built, and the Self's own poll ended.
TEST_F(Signoff, TheEnvelopeReachesAStreamPollOfThePsycheUnwrapped) {
  // Both polls start before the sign-off, so the Psyche's stream is listening when the envelope is
  // spooled, and the Self's poll is the process the sign-off reports ending.
  auto self_poll = stream_poll("agent");
  ASSERT_TRUE(self_poll);
  auto psyche_poll = stream_poll("agent-psyche");
  ASSERT_TRUE(psyche_poll);

  // The commune carries < and &, which must reach the Psyche unchanged.
  const auto r = vurn({"live", "signoff", "agent", "-m", "done for today <b> & more"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Signed off agent (INIT_SIGNOFF sent to agent-psyche); ended process " +
                        std::to_string(self_poll->pid())))
      << r.out;

  const auto line = psyche_poll->read_line(30s);
  ASSERT_TRUE(line) << psyche_poll->err_text();
  // The printed timestamp is captured and passed back to compose_init_signoff_payload. Equality
  // then shows that the line is exactly the built envelope, not merely one that fits the pattern.
  const auto m = test::match_groups(
      *line,
      "<EVENT type=\"init_signoff\" timestamp=\"([^\"]+)\">Signoff initiated by Self<br><br>FINAL "
      "COMMUNE:<br>done for today <b> & more</EVENT>");
  ASSERT_TRUE(m) << *line;
  EXPECT_EQ(*line, live::compose_init_signoff_payload((*m)[1], "done for today <b> & more"));

  EXPECT_EQ(self_poll->wait(), 0);  // ended through its own release
  EXPECT_FALSE(util::exists(common::ready_file("agent").value()));
  // Only the Self leaves service; the Psyche's ready file remains.
  EXPECT_TRUE(util::exists(common::ready_file("agent-psyche").value()));
}

// The older top-level commands take HAS_PSYCHE as a positional word. "yes" with no -m sends the
// envelope without a commune part. A word that does not parse exits 1 with the parse error.
TEST_F(Signoff, TheDeprecatedCommandsSignOffTheSameWay) {
  for (const char* command : {"signoff", "stash"}) {
    SCOPED_TRACE(command);
    fs::remove_all(common::vurnery_dir().value());
    add({.id = "old", .state = PerchState::Live});
    add({.id = "old-psyche", .state = PerchState::Psyche});
    const auto r = vurn({command, "old", "yes"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Signed off old (INIT_SIGNOFF sent to old-psyche)\n");
    ASSERT_EQ(test::spooled("old-psyche").size(), 1u);
    EXPECT_TRUE(
        test::spooled("old-psyche")[0].body.ends_with(">Signoff initiated by Self</EVENT>"));
    EXPECT_FALSE(util::exists(common::ready_file("old").value()));

    const auto bad = vurn({command, "old", "perhaps"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.err.starts_with("invalid HAS_PSYCHE 'perhaps'")) << bad.err;
  }
  // "no" signs off without looking for a Psyche, and the output says so.
  add({.id = "x", .state = PerchState::Live});
  const auto no = vurn({"live", "signoff", "x", "no"});
  EXPECT_EQ(no.exit_code, 0);
  EXPECT_EQ(no.out, "Signed off x (no Psyche)\n");
  // An id with neither a perch nor a Psyche perch names nobody to sign off.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"live", "signoff", "ghost"},
                                               {"live", "signoff", "ghost", "no"},
                                               {"signoff", "ghost"},
                                               {"stash", "ghost", "yes"}}) {
    // Every command form gives the same exit 1 and message for an unknown id, and prints nothing
    // on standard output.
    const auto unknown = vurn(args);
    EXPECT_EQ(unknown.exit_code, 1) << args.back();
    EXPECT_EQ(unknown.err, "no perch named 'ghost'\n");
    EXPECT_EQ(unknown.out, "");
  }
  // The refusal creates no perch directory for the id or for its Psyche.
  EXPECT_FALSE(util::exists(common::perch_dir("ghost").value()));
  EXPECT_FALSE(util::exists(common::perch_dir("ghost-psyche").value()));
  // A slash in the id fails validation with exit 2 before any perch is looked up.
  const auto invalid = vurn({"live", "signoff", "a/b"});
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_TRUE(invalid.err.starts_with("invalid agent_id 'a/b'")) << invalid.err;
}

}  // namespace
}  // namespace vurn
