// The context store: the pulse-log cut, the payloads, the status record, the
// amendment and the context save, and several writers of one agent at once.
#include "live/context_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "live/live_home.h"
#include "store/context_paths.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/text_match.h"
#include "support/text_of.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// The context-store tests run with a PATH that holds only an empty folder, so the code under test
// finds no git.
class ContextStore : public test::LiveHome {
 protected:
  // LiveHome::SetUp runs first, so its environment is in place before PATH is replaced.
  void SetUp() override {
    LiveHome::SetUp();
    // No git: these tests are about the documents, not their history.
    env.set("PATH", empty_bin_.path().string());
  }
  // A failed ASSERT in a void helper only returns from the helper, so the calling test keeps
  // running after a failed write.
  static void put(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(util::write_file(p, text));
  }

 private:
  // A temporary folder with no files in it, used as the whole PATH for as long as the fixture
  // lives.
  test::TempDir empty_bin_;
};

// The cut happens only at a "## Pulse Log" heading that starts a line. What comes before it keeps
// its text, with its trailing whitespace reduced to one newline. For example, "a  \t\n\n\n## Pulse
// Log (gen2)…" becomes "a\n", and a leading heading leaves "\n". An indented or mid-line heading
// is not cut, and text without a cut is returned unchanged.
TEST(StripPulseLog, CutsAtTheFirstHeadingInTheFirstColumn) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"## Pulse Log (gen1)\nx\n", "\n"},
      {"a\n ## Pulse Log (gen1)\nb", "a\n ## Pulse Log (gen1)\nb"},
      {"a ## Pulse Log (gen1)\n", "a ## Pulse Log (gen1)\n"},
      {"a  \t\n\n\n## Pulse Log (gen2)\n## Pulse Log (gen3)\n", "a\n"},
      {"no line end", "no line end"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(live::strip_pulse_log(c.in), c.out) << c.in;
}

// With no documents, both payloads are absent. A present but empty context still yields an empty
// payload.
TEST_F(ContextStore, PayloadsJoinWhatReadsAndTheInjectionDropsThePulseLog) {
  EXPECT_FALSE(live::download_payload("a"));
  EXPECT_FALSE(live::download_payload_for_injection("a"));

  put(common::context_file("a").value(), "## Status\nrunning\n");
  EXPECT_EQ(live::download_payload("a"), "## Status\nrunning\n");

  put(common::context_file("a").value(), "");
  EXPECT_EQ(live::download_payload("a"), "");  // present and empty is not absent

  fs::remove(common::context_file("a").value());
  put(common::memformat_file("a").value(), "<m/>");
  // The memformat text is wrapped as "<memformat>\n" + text + "</memformat>\n\n" ahead of the
  // context. No newline is added before the closing tag.
  EXPECT_EQ(live::download_payload("a"), "<memformat>\n<m/></memformat>\n\n");

  const std::string ctx = "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n";
  put(common::context_file("a").value(), ctx);
  EXPECT_EQ(live::download_payload("a"), "<memformat>\n<m/></memformat>\n\n" + ctx);
  // The injection payload is the same join, with the context passed through strip_pulse_log.
  EXPECT_EQ(live::download_payload_for_injection("a"),
            "<memformat>\n<m/></memformat>\n\n## Status\nrunning\n");

  // A document that is not UTF-8 does not read.
  put(common::memformat_file("a").value(), "\xFF");
  // A memformat file that is not valid UTF-8 is left out, and the payload is the context alone.
  EXPECT_EQ(live::download_payload("a"), ctx);
}

// All three keys must be present with their types. Unknown keys are skipped, including a nested
// object that has its own "generation" key.
TEST(PsycheStatusRecord, ThreeTypedKeysAreRequiredAndOthersIgnored) {
  const live::PsycheStatus ok{2, "s", "t"};
  EXPECT_EQ(live::parse_psyche_status(R"({"generation":2,"session_name":"s","last_started":"t"})"),
            ok);
  EXPECT_EQ(
      live::parse_psyche_status(
          R"({"x":[1,{"generation":"no"}],"generation":2,"session_name":"s","last_started":"t"})"),
      ok);
  // Generation accepts 4294967295 and refuses 4294967296. Empty strings are accepted for the two
  // string keys.
  EXPECT_EQ(
      live::parse_psyche_status(R"({"generation":4294967295,"session_name":"","last_started":""})")
          ->generation,
      4294967295u);
  // Refused: a missing key, a string, negative or fractional generation, a non-string
  // session_name, a duplicated key, a non-object, broken JSON and empty text.
  for (const char* bad :
       {R"({"generation":2,"session_name":"s"})",
        R"({"generation":"2","session_name":"s","last_started":"t"})",
        R"({"generation":-1,"session_name":"s","last_started":"t"})",
        R"({"generation":2.5,"session_name":"s","last_started":"t"})",
        R"({"generation":4294967296,"session_name":"s","last_started":"t"})",
        R"({"generation":2,"session_name":7,"last_started":"t"})",
        R"({"generation":2,"generation":3,"session_name":"s","last_started":"t"})", R"([1,2])",
        "{not json", ""}) {
    EXPECT_FALSE(live::parse_psyche_status(bad)) << bad;
  }
}

// The status file is <status_dir>/<id>.json, and a missing file yields no status.
TEST_F(ContextStore, StatusIsReadFromTheStatusFolder) {
  EXPECT_FALSE(live::read_psyche_status("a"));
  EXPECT_EQ(common::psyche_status_file("a").value(), common::status_dir().value() / "a.json");
  put(common::psyche_status_file("a").value(),
      R"({"generation":7,"session_name":"n","last_started":"x"})");
  ASSERT_TRUE(live::read_psyche_status("a"));
  EXPECT_EQ(live::read_psyche_status("a")->generation, 7u);
}

// The context's trailing whitespace is trimmed and one empty line is added, then the heading with
// the stamp and the body with one newline. For example, "x\n\n\n  " becomes "x\n\n## Post-Signoff
// Amendment (T)\ny\n".
TEST(AmendedContext, AppendsOneSectionAfterOneEmptyLine) {
  EXPECT_EQ(live::amended_context_text("# baseline context\nprior state\n", "post-signoff note",
                                       "2026-05-10T14:00:00+02:00"),
            "# baseline context\nprior state\n\n## Post-Signoff Amendment "
            "(2026-05-10T14:00:00+02:00)\npost-signoff note\n");
  EXPECT_EQ(live::amended_context_text("x\n\n\n  ", "y", "T"),
            "x\n\n## Post-Signoff Amendment (T)\ny\n");
}

// Without a stored context the error is NO-CONTEXT and no file appears. A blank body is refused
// before the context or the epoch cursor is touched.
TEST_F(ContextStore, AmendmentsStackAndErrorsTouchNothing) {
  add({.id = "a"});
  const auto missing = live::amend_signoff_result("a", "note");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "NO-CONTEXT:a (nothing to amend \u2014 no stored context)");
  EXPECT_FALSE(util::exists(common::context_file("a").value()));

  put(common::context_file("a").value(), "# baseline context\nprior state\n");
  const auto empty = live::amend_signoff_result("a", " \n\t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty amendment body");
  EXPECT_EQ(test::text_of(common::context_file("a").value()), "# baseline context\nprior state\n");
  EXPECT_FALSE(util::exists(common::last_commune_epoch_path("a").value()));

  // The first body is trimmed. The second amendment stacks after the first, each under its own
  // stamped heading with a UTC offset.
  ASSERT_TRUE(live::amend_signoff_result("a", "  first note \n"));
  const auto second = live::amend_signoff_result("a", "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->amended);
  const std::string stacked(
      "# baseline context\nprior state\n\n"
      "## Post-Signoff Amendment \\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d\\)\n"
      "first note\n\n"
      "## Post-Signoff Amendment \\([^)]+\\)\nsecond\n");
  const std::string context =
      test::text_of(common::context_file("a").value()).value_or("<missing>");
  EXPECT_TRUE(test::matches(context, stacked)) << context;
  EXPECT_TRUE(test::matches(
      test::text_of(common::last_commune_epoch_path("a").value()).value_or("<missing>"),
      "[1-9][0-9]*"));
  // Each amendment also bumps the epoch cursor, and no context file with a .tmp suffix is left
  // behind.
  EXPECT_FALSE(util::exists(fs::path(common::context_file("a").value()) += ".tmp"));
}

// The save section goes after the existing text and before any pulse log. An empty context yields
// the section alone, and a context already ending in an empty line gets no extra one.
TEST(SavedContext, ASummaryBecomesTheNewestSectionBeforeThePulseLog) {
  EXPECT_EQ(live::saved_context_text("", "first", "T1"), "## Context Save (T1)\nfirst\n");
  EXPECT_EQ(live::saved_context_text("# ctx\n\n", "s", "T"), "# ctx\n\n## Context Save (T)\ns\n");
  EXPECT_EQ(live::saved_context_text("# ctx\n\n## Pulse Log (gen1)\np1\n", "s", "T"),
            "# ctx\n\n## Context Save (T)\ns\n\n## Pulse Log (gen1)\np1\n");
  // The new section is what a returning Self sees; the pulse log is not.
  EXPECT_EQ(live::strip_pulse_log(live::saved_context_text("## Pulse Log (gen1)\np\n", "s", "T")),
            "## Context Save (T)\ns\n");
}

TEST_F(ContextStore, TheCommandsSaveDownloadAmendAndClear) {
  add({.id = "ag"});
  // The words after the id, including ones starting with a dash, are joined with single spaces
  // into the summary "working --all -x".
  const auto saved = vurn({"live", "context-save", "ag", "working", "--all", "-x"});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_TRUE(saved.out.starts_with("Saved context of ag (")) << saved.out;
  // No git on PATH: the save goes on, and the ready Self is warned.
  ASSERT_EQ(test::spooled("ag").size(), 1u);
  EXPECT_EQ(test::spooled("ag")[0].from_id, "ag-psyche");

  const auto amended = vurn({"live", "amend-signoff", "ag", "late", "note"});
  EXPECT_EQ(amended.exit_code, 0) << amended.err;
  EXPECT_EQ(amended.out, "Amended the stored context of ag\n");

  put(common::memformat_file("ag").value(), "<fmt/>\n");
  const auto down = vurn({"live", "psyche-download", "ag"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  // psyche-download prints exactly what download_payload returns.
  EXPECT_EQ(down.out, *live::download_payload("ag"));
  EXPECT_TRUE(
      test::matches(down.out,
                    "<memformat>\n<fmt/>\n</memformat>\n\n## Context Save \\([^)]+\\)\n"
                    "working --all -x\n\n## Post-Signoff Amendment \\([^)]+\\)\nlate note\n"))
      << down.out;

  // Without git the text would leave no history: nothing is removed.
  const auto context = test::text_of(common::context_file("ag").value());
  // clear-psyche refuses without git, exits with 1 and leaves both documents as they were. An
  // agent with no context instead gets a "Nothing to clear" line.
  const auto refused = vurn({"live", "clear-psyche", "ag"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "cannot clear the stored context of ag: git is not available, so the removed text "
            "would have no history; nothing removed\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(test::text_of(common::context_file("ag").value()), context);
  EXPECT_EQ(test::text_of(common::memformat_file("ag").value()), "<fmt/>\n");
  EXPECT_EQ(vurn({"live", "clear-psyche", "none"}).out,
            "Nothing to clear for none (no stored context)\n");

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // Each failure prints exactly one stderr line and nothing on stdout. psyche-download without an
  // id fails because this session has no perch.
  const Bad bad[] = {
      {{"live", "psyche-download", "none"}, "NO-CONTEXT:none (no stored context)\n"},
      {{"live", "context-save", "ag", " "}, "empty context summary\n"},
      {{"live", "amend-signoff", "none", "x"},
       "NO-CONTEXT:none (nothing to amend \u2014 no stored context)\n"},
      {{"live", "context-save", "a.b", "x"},
       "invalid agent_id 'a.b': must match [A-Za-z0-9_-]{1,64}\n"},
      {{"live", "psyche-download"}, "no perch belongs to this session\n"},
  };
  for (const Bad& b : bad) {
    const auto r = vurn(b.args);
    // Exit code 2 for an invalid id, 1 for every other failure.
    EXPECT_EQ(r.exit_code, b.err.starts_with("invalid agent_id") ? 2 : 1) << b.err;
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(r.out, "");
  }
  // A refused id leaves no context file behind.
  EXPECT_FALSE(util::exists(common::context_file("a.b").value()));
}

// Saves and amendments of one agent from many processes at once: every
// section lands, and none twice.
TEST_F(ContextStore, ConcurrentSavesAndAmendmentsOfOneAgentLoseNoSection) {
  put(common::context_file("busy").value(), "# start\n");
  // Six rounds of two kinds make 12 concurrent vurn processes, each writing a distinct word as its
  // section body.
  constexpr int kEach = 6;
  std::vector<std::unique_ptr<test::TestChild>> children;
  std::vector<std::string> expected;
  for (int i = 0; i < kEach; ++i) {
    for (const char* kind : {"context-save", "amend-signoff"}) {
      const std::string word = std::string(kind) + "-" + std::to_string(i);
      expected.push_back(word);
      children.push_back(
          test::TestChild::start(test::bin_path("vurn"), {"live", kind, "busy", word}));
      ASSERT_TRUE(children.back());
    }
  }
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);
  const std::string text =
      test::text_of(common::context_file("busy").value()).value_or("<missing>");
  // The first new section follows "# start" after exactly one empty line.
  EXPECT_TRUE(text.starts_with("# start\n\n## ")) << text;
  for (const std::string& word : expected) {
    // Each word must appear once as a whole line. A second find starting past the first catches a
    // duplicate.
    const auto first = text.find("\n" + word + "\n");
    EXPECT_NE(first, std::string::npos) << word << " lost:\n" << text;
    EXPECT_EQ(text.find("\n" + word + "\n", first + 1), std::string::npos) << word << " twice";
  }
  // "# start" has one '#' and every section heading begins "## ". That gives 1 + 2 × 12 = 25 when
  // all 12 sections land and no body contains a '#'.
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 1 + 2 * 2 * kEach) << text;
}

}  // namespace
}  // namespace vurn
