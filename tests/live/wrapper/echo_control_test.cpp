/*
 * Tests the `FIRE_ECHO_COMMUNE_NOW` control message. `parse_fire_echo_commune_now` turns its text
 * into a prior session id, a forward flag and a source, or refuses it.
 * `handle_fire_echo_commune_arm` recognises the prefix, parses the message, and either dispatches
 * it through a `FireDispatcher` and reports true, or reports false so the text goes on to ordinary
 * message handling. The `Recorder` dispatcher captures each dispatch and log line, so exact calls
 * and log text can be compared.
 */
#include "live/wrapper/echo_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vurn::live::wrapper {
namespace {

// A well-formed id: 36 characters, with hyphens in the 8-4-4-4-12 places.
const std::string U = "12345678-1234-1234-1234-123456789012";

// Builds a message with the three fields in their usual order, separated by single spaces.
std::string message(const std::string& id, const std::string& forward, const std::string& source) {
  return "FIRE_ECHO_COMMUNE_NOW prior_session=" + id + " forward_to_self=" + forward +
         " source=" + source;
}

// The parser tolerates an enclosing EVENT tag, a lowercase prefix, runs of spaces or tabs between
// fields and a trailing newline. It also accepts fields in any order and ignores unknown keys and
// bare words. With a repeated key, the last value wins (the appended `source=compact` replaces
// `clear`).
TEST(ParseFireEchoCommuneNow, ReadsValidMessagesInEveryForm) {
  struct Case {
    std::string text;
    FireEchoCommuneNow want;
  };
  // Uppercase hex digits pass the id check just as lowercase ones do.
  const std::string upper = "ABCDEF12-3456-789A-BCDE-F12345678901";
  const std::vector<Case> cases = {
      {message(U, "true", "clear"), {U, true, "clear"}},
      {message(U, "true", "compact"), {U, true, "compact"}},
      {message(U, "false", "clear"), {U, false, "clear"}},
      {"<EVENT type=\"msg\" from=\"x\">" + message(U, "true", "clear") + "</EVENT>",
       {U, true, "clear"}},
      {"fire_echo_commune_now prior_session=" + U + " forward_to_self=true source=clear",
       {U, true, "clear"}},
      {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + U + "  forward_to_self=true\tsource=clear",
       {U, true, "clear"}},
      {message(upper, "true", "clear"), {upper, true, "clear"}},
      // Fields in another order, an unknown key, a bare word, a repeated key.
      {"FIRE_ECHO_COMMUNE_NOW source=compact extra=1 word forward_to_self=false prior_session=" + U,
       {U, false, "compact"}},
      {message(U, "true", "clear") + " source=compact", {U, true, "compact"}},
      {message(U, "true", "clear") + "\n", {U, true, "clear"}},
  };
  for (const auto& c : cases) {
    const auto got = parse_fire_echo_commune_now(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Refused: ids 35 or 37 characters long or with misplaced hyphens; a forward value other than
// exactly `true` or `false`; a source other than exactly `clear` or `compact`; any of the three
// keys missing. Keys must be lowercase, although the prefix need not be.
TEST(ParseFireEchoCommuneNow, RefusesMessagesThatFailAnyCheck) {
  const std::vector<std::string> cases = {
      "",
      "hello",
      message("not-a-uuid", "true", "clear"),
      message(U.substr(0, 35), "true", "clear"),
      message(U + "0", "true", "clear"),
      message("123456781-234-1234-1234-12345678901a", "true", "clear"),
      message(U, "yes", "clear"),
      message(U, "TRUE", "clear"),
      message(U, "true", "neither_clear_nor_compact"),
      message(U, "true", "Clear"),
      "FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear",
      "FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " forward_to_self=true",
      "FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " source=clear",
      "FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + U + " FORWARD_TO_SELF=true SOURCE=clear",
      // A repeated key is checked again: a bad second value spoils the message.
      message(U, "true", "clear") + " prior_session=../x",
      // The payload ends at the first "<": fields after it do not count.
      "FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " forward_to_self=true <b>source=clear",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_fire_echo_commune_now(text)) << text;
}

// Records dispatches and log lines in the order they arrive, so the handler's exact output can be
// compared.
struct Recorder : FireDispatcher {
  struct Dispatch {
    std::string prior;
    bool forward;
    std::string source;
    bool operator==(const Dispatch&) const = default;
  };
  std::vector<Dispatch> dispatches;
  std::vector<std::string> lines;

  void dispatch_force(std::string_view prior, bool forward, std::string_view source) override {
    dispatches.push_back({std::string(prior), forward, std::string(source)});
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

// A valid message returns true and dispatches once with the parsed values. It logs two lines: the
// receipt, then the fields being dispatched.
TEST(HandleFireEchoCommuneArm, DispatchesAValidMessageOnceWithItsValues) {
  Recorder r;
  const std::string text =
      "<EVENT type=\"msg\" from=\"self\">" + message(U, "false", "compact") + "</EVENT>";
  EXPECT_TRUE(handle_fire_echo_commune_arm(r, text));
  ASSERT_EQ(r.dispatches.size(), 1u);
  EXPECT_EQ(r.dispatches[0], (Recorder::Dispatch{U, false, "compact"}));
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                      "[FIRE-EC] dispatching: prior_session=" + U +
                                          " forward_to_self=false source=compact"}));
}

TEST(HandleFireEchoCommuneArm, AcceptsThePrefixInAnyCase) {
  Recorder r;
  EXPECT_TRUE(handle_fire_echo_commune_arm(
      r, "fire_echo_commune_now prior_session=" + U + " forward_to_self=true source=clear"));
  EXPECT_EQ(r.dispatches.size(), 1u);
}

TEST(HandleFireEchoCommuneArm, PassesOnWhatItDoesNotDispatch) {
  // Without the full prefix a text passes on silently; with it, a malformed
  // message is logged by its length alone and passed on.
  struct Case {
    std::string text;
    bool logged;
  };
  // The handler needs the prefix at the start, followed by exactly one space. A double space or a
  // tab after it is not recognised here, though the parser alone accepts a double space. A prefix
  // in mid-text is not recognised either.
  const std::vector<Case> cases = {
      {"", false},
      {"just a message", false},
      {"please do not send FIRE_ECHO_COMMUNE_NOW to anyone", false},
      {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + U + " forward_to_self=true source=clear", false},
      {"FIRE_ECHO_COMMUNE_NOW\tprior_session=" + U + " forward_to_self=true source=clear", false},
      {message("not-a-uuid", "true", "clear"), true},
      {message(U, "yes", "clear"), true},
      {message(U, "true", "neither_clear_nor_compact"), true},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=" + U + " forward_to_self=true", true},
      {"FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + U + " FORWARD_TO_SELF=true SOURCE=clear", true},
  };
  for (const auto& c : cases) {
    // A fresh recorder per row keeps one row's lines from counting in the next.
    Recorder r;
    EXPECT_FALSE(handle_fire_echo_commune_arm(r, c.text)) << c.text;
    EXPECT_TRUE(r.dispatches.empty()) << c.text;
    if (!c.logged) {
      EXPECT_TRUE(r.lines.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(r.lines.size(), 2u) << c.text;
    EXPECT_EQ(r.lines[0], "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    EXPECT_EQ(r.lines[1], "[FIRE-EC] payload parse failed (body_len=" +
                              std::to_string(c.text.size()) + "); falling through to MSG dispatch");
    // The text itself never reaches the log.
    EXPECT_EQ(r.lines[1].find("prior_session"), std::string::npos);
  }
}

}  // namespace
}  // namespace vurn::live::wrapper
