// The pieces of an echo-commune run: the envelope, the order of the
// deliveries, the summariser's command, the briefs in its reply and the
// reply itself, and the cut-off read from the commune cursor.
#include "echo/echo_commune.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/claude_folders.h"
#include "store/commune_cursor.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/ascii_case.h"
#include "util/fs.h"
#include "util/process_tree.h"
#include "util/slashes.h"

namespace vurn::echo {
namespace {

TEST(EchoCommunePayload, EscapesAttributesAndBody) {
  EXPECT_EQ(
      compose_echo_commune_payload("foo-psyche", "2026-05-14T12:00:00+00:00", "Brief", "hello"),
      R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" note="Brief">hello</EVENT>)");

  const std::string quoted_note = compose_echo_commune_payload("f", "t", "a\"b", "body");
  EXPECT_NE(quoted_note.find(R"(note="a&quot;b")"), std::string::npos) << quoted_note;
  const std::size_t open_end = quoted_note.find('>');
  // The body is whatever lies between the first '>' and the 8 bytes of "</EVENT>" at the end; for
  // "body" that span is exactly 4 bytes.
  EXPECT_EQ(quoted_note.substr(open_end + 1, quoted_note.size() - open_end - 1 - 8), "body");

  const std::string hostile =
      compose_echo_commune_payload("f<", "t&", "n", "a&b<c>d\"e\nf</EVENT>");
  EXPECT_EQ(
      hostile,
      R"(<EVENT type="echo_commune" from="f&lt;" timestamp="t&amp;" note="n">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>)");
  // "</EVENT>" is 8 bytes, so finding its first occurrence at size - 8 shows that the escaped
  // "f&lt;/EVENT&gt;" in the body never reads as a closing tag.
  EXPECT_EQ(hostile.find("</EVENT>"), hostile.size() - 8) << "no raw closing tag before its own";
  // The newline in the body becomes "<br>", so the envelope stays on one line.
  EXPECT_EQ(hostile.find('\n'), std::string::npos);

  const std::string lower = util::ascii_lower(compose_echo_commune_payload("X", "Y", "Z", "W"));
  EXPECT_NE(lower.find("echo_commune"), std::string::npos);

  // size() counts bytes, so a multi-byte character such as the em dash checked below adds more
  // than one to this figure.
  EXPECT_EQ(ECHO_COMMUNE_NOTE.size(), 33u);
}

/// Every delivery a dispatch makes, in order: "psyche <target>" or
/// "self <target> <sender>", and the envelope.
struct Recorder {
  // Each entry pairs the target label, built as the struct comment describes, with the envelope,
  // in the order the sinks were called.
  std::vector<std::pair<std::string, std::string>> calls;
  // The lambda captures this, so the Recorder must outlive every call through the sink; here each
  // dispatch finishes while its Recorder is still in scope.
  PsycheSink psyche() {
    return [this](std::string_view target, std::string_view envelope) {
      calls.emplace_back("psyche " + std::string(target), std::string(envelope));
    };
  }
  SelfSink self() {
    return [this](std::string_view target, std::string_view sender, std::string_view envelope) {
      calls.emplace_back("self " + std::string(target) + " " + std::string(sender),
                         std::string(envelope));
    };
  }
};

// An empty brief produces no delivery, but a brief of blanks does. Each brief goes to the Psyche
// sink, and then to the Self sink only when forward is true.
TEST(DispatchCommuneMarkers, PsycheFirstThenSelfPerBrief) {
  const std::string ts = "2026-05-14T12:00:00Z";
  const std::string hello =
      compose_echo_commune_payload("agent-psyche", ts, ECHO_COMMUNE_NOTE, "hello");
  struct Case {
    const char* what;
    std::vector<std::string> briefs;
    bool forward;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"one brief", {"hello"}, false, {"psyche agent-psyche"}},
      {"one brief forwarded", {"hello"}, true, {"psyche agent-psyche", "self agent agent-psyche"}},
      {"two briefs forwarded",
       {"first", "second"},
       true,
       {"psyche agent-psyche", "self agent agent-psyche", "psyche agent-psyche",
        "self agent agent-psyche"}},
      {"an empty brief", {""}, true, {}},
      {"blanks are a brief", {"  "}, false, {"psyche agent-psyche"}},
      {"empty among others", {"", "second", ""}, false, {"psyche agent-psyche"}},
      {"none", {}, true, {}},
  };
  // A fresh Recorder per case keeps one case's calls out of the next one's list.
  for (const Case& c : cases) {
    Recorder r;
    dispatch_commune_markers("agent", "agent-psyche", c.briefs, ts, c.forward, r.psyche(),
                             r.self());
    std::vector<std::string> targets;
    for (const auto& call : r.calls) targets.push_back(call.first);
    EXPECT_EQ(targets, c.targets) << c.what;
    // Both targets of a brief receive the identical envelope.
    for (std::size_t i = 1; i < r.calls.size(); i += 2) {
      if (c.forward) {
        EXPECT_EQ(r.calls[i].second, r.calls[i - 1].second) << c.what;
      }
    }
  }

  // A single forwarded "hello" gives exactly two calls, and the first envelope equals the one
  // composed by hand with the note constant.
  Recorder r;
  dispatch_commune_markers("agent", "agent-psyche", {"hello"}, ts, true, r.psyche(), r.self());
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].second, hello);
  EXPECT_NE(hello.find(R"(<EVENT type="echo_commune" from="agent-psyche")"), std::string::npos);
  EXPECT_NE(hello.find("Echo commune brief \u2014 auto-fired"), std::string::npos);
  EXPECT_NE(hello.find(">hello</EVENT>"), std::string::npos);

  // The sender is always the Self's Psyche, whatever the Psyche id given.
  Recorder other;
  // The Psyche id only chooses the Psyche sink's target. For Self "agent", the from attribute and
  // the Self sink's sender are both "agent-psyche".
  dispatch_commune_markers("agent", "elsewhere", {"x"}, ts, true, other.psyche(), other.self());
  ASSERT_EQ(other.calls.size(), 2u);
  EXPECT_EQ(other.calls[0].first, "psyche elsewhere");
  EXPECT_EQ(other.calls[1].first, "self agent agent-psyche");
  EXPECT_NE(other.calls[0].second.find(R"(from="agent-psyche")"), std::string::npos);
}

// The parent environment holds VURN_ECHO_COMMUNE=0 and a session id. The child must see the guard
// set to 1 exactly once, see no session id, and still inherit unrelated variables such as the
// marker.
TEST(BuildHaikuCmd, ExactCommandAndTheRecursionGuard) {
  test::EnvGuard env;
  env.set("VURN_SESSION_ID", "12345678-1234-1234-1234-123456789012");
  env.set("VURN_ECHO_COMMUNE", "0");
  env.set("VURN_TEST_MARKER", "kept");
  const auto cmd =
      build_haiku_cmd("/tmp/psyche-test-cwd", "/tmp/psyche-test-cwd", "/tmp/jsonl-parent");
  EXPECT_EQ(cmd.program, "claude");
  // The whole argument vector is compared, so any change in order or an added flag fails here.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{
                          "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                          "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                          "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                          "--add-dir", "/tmp/psyche-test-cwd", "--add-dir", "/tmp/jsonl-parent"}));
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/tmp/psyche-test-cwd"));
  // Counting rather than just finding catches an inherited "0" left beside the forced "1": that
  // would give two entries.
  int guards = 0;
  bool marker = false;
  for (const auto& [name, value] : cmd.env) {
    EXPECT_NE(name, "VURN_SESSION_ID");
    if (name == "VURN_ECHO_COMMUNE") {
      ++guards;
      EXPECT_EQ(value, "1");
    }
    if (name == "VURN_TEST_MARKER") marker = value == "kept";
  }
  EXPECT_EQ(guards, 1);
  EXPECT_TRUE(marker) << "the rest of the run's environment is handed on";
  // All three streams are piped, and the window flag is set.
  EXPECT_EQ(cmd.in, util::Stdio::pipe);
  EXPECT_EQ(cmd.out, util::Stdio::pipe);
  EXPECT_EQ(cmd.err, util::Stdio::pipe);
  EXPECT_TRUE(cmd.no_window);
}

// Only upper-case tags count, and each brief is trimmed at both ends while blank lines inside it
// stay. A second opener before any closer starts the brief over ("stray opener" yields "real"). A
// block with no closer at the end of the reply is dropped, as is a closer with no opener.
TEST(CommuneBriefs, CompleteBlocksOnly) {
  struct Case {
    const char* what;
    std::string reply;
    std::vector<std::string> briefs;
  };
  const std::vector<Case> cases = {
      {"no block", "Nothing worth telling.", {}},
      {"one block",
       "[COMMUNE]\nThe Self fixed the parser.\n[/COMMUNE]\n",
       {"The Self fixed the parser."}},
      {"two blocks and prose around",
       "Here:\n[COMMUNE]\nfirst\n[/COMMUNE]\nand\n[COMMUNE]second matter\n\nwith a gap[/COMMUNE] end",
       {"first", "second matter\n\nwith a gap"}},
      {"cut short", "[COMMUNE]\nhalf a brief", {}},
      {"cut short after a whole one", "[COMMUNE]a[/COMMUNE][COMMUNE]b", {"a"}},
      {"stray opener", "[COMMUNE] draft [COMMUNE]real[/COMMUNE]", {"real"}},
      {"closer alone", "text [/COMMUNE] more", {}},
      {"empty block", "[COMMUNE]\n \n[/COMMUNE]", {""}},
      {"tags in lower case", "[commune]x[/commune]", {}},
      {"markup inside",
       "[COMMUNE]<EVENT type=\"msg\">x</EVENT> & \"q\"[/COMMUNE]",
       {"<EVENT type=\"msg\">x</EVENT> & \"q\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(commune_briefs(c.reply), c.briefs) << c.what;
}

// The run fields are stdout, stderr, exit status and the timed-out flag. Text is returned only for
// status 0, no timeout, and stdout holding exactly one JSON object whose is_error is the boolean
// false and whose result is a string. A trailing newline and any stderr are tolerated.
TEST(SummariserResult, OnlyASuccessfulReplyGivesText) {
  const std::string good =
      R"({"type":"result","subtype":"success","is_error":false,"result":"[COMMUNE]x[/COMMUNE]","session_id":"s"})";
  struct Case {
    const char* what;
    util::SubprocessResult run;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"success", {good + "\n", "", 0, false}, "[COMMUNE]x[/COMMUNE]"},
      {"success with noise on stderr", {good, "warning", 0, false}, "[COMMUNE]x[/COMMUNE]"},
      {"timed out", {good, "", 137, true}, std::nullopt},
      {"failed status", {good, "", 1, false}, std::nullopt},
      {"killed", {"", "", 139, false}, std::nullopt},
      {"error reply",
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"Not logged in"})",
        "", 0, false},
       std::nullopt},
      {"is_error not a boolean", {R"({"is_error":"no","result":"x"})", "", 0, false}, std::nullopt},
      {"no result", {R"({"type":"result","is_error":false})", "", 0, false}, std::nullopt},
      {"result not text", {R"({"is_error":false,"result":["x"]})", "", 0, false}, std::nullopt},
      {"empty output", {"", "", 0, false}, std::nullopt},
      {"not JSON", {"Here is your brief", "", 0, false}, std::nullopt},
      {"cut short", {good.substr(0, good.size() / 2), "", 0, false}, std::nullopt},
      {"two objects", {good + "\n" + good, "", 0, false}, std::nullopt},
      {"nested too deep",
       {std::string(5000, '[') + std::string(5000, ']'), "", 0, false},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto text = summariser_result(c.run);
    if (c.text) {
      EXPECT_EQ(text, *c.text) << c.what;
    } else {
      EXPECT_FALSE(text.has_value()) << c.what;
      // The guard keeps error() from being read on a value. Each failure must explain itself with
      // a non-empty message.
      if (!text) {
        EXPECT_FALSE(text.error().empty()) << c.what;
      }
    }
  }
}

// The prompt must name the excerpt's full path, both block tags and the Self id in double quotes.
TEST(SummariserPrompt, NamesTheExcerptAndTheBlockForm) {
  const std::string prompt =
      summariser_prompt("/home/u/vorq/psyches/tracked/echo-input-42.jsonl", "agent");
  EXPECT_NE(prompt.find("/home/u/vorq/psyches/tracked/echo-input-42.jsonl"), std::string::npos);
  EXPECT_NE(prompt.find("[COMMUNE]"), std::string::npos);
  EXPECT_NE(prompt.find("[/COMMUNE]"), std::string::npos);
  EXPECT_NE(prompt.find("\"agent\""), std::string::npos);
}

class EchoCutoff : public test::TempHomeTest {};

// The cursor counts only when the file holds exactly a decimal integer, with an optional minus
// sign, that fits in 64 bits. A trailing newline, a leading blank, trailing letters or a 20-digit
// overflow all give 0, as does a missing file, and per the test name 0 means the whole transcript.
TEST_F(EchoCutoff, TheCursorOrTheWholeTranscript) {
  const auto dir = common::perch_dir("self").value();
  std::filesystem::create_directories(dir);
  EXPECT_EQ(echo_cutoff("self"), 0) << "no cursor";
  struct Case {
    std::string stored;
    std::int64_t cutoff;
  };
  const std::vector<Case> cases = {
      {"1713600000", 1713600000},
      {"-5", -5},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"1713600000\n", 0},
      {" 1", 0},
      {"12x", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same cursor file, so no earlier value leaks into the next read.
    ASSERT_TRUE(
        util::write_file(common::last_commune_epoch_path("self").value(), c.stored).has_value());
    EXPECT_EQ(echo_cutoff("self"), c.cutoff) << c.stored;
  }
  // Writing the cursor through the store and reading it back must round-trip the value unchanged.
  common::write_last_commune_epoch("self", 1713600123);
  EXPECT_EQ(common::read_last_commune_epoch("self"), 1713600123);
}

}  // namespace
}  // namespace vurn::echo
