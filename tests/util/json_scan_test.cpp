// The one-pass JSON scanner against nlohmann's parser, the reader it stands
// in for: the same texts accepted, the same values seen in the same order,
// strings decoded to the same bytes, and the UTF-8 of the whole text judged.
#include "util/json_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_cases.h"
#include "support/test_env.h"
#include "util/json_depth.h"
#include "util/utf8.h"

namespace vurn::util {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

/// What the readers of outside JSON accept: the nesting check, then the parse.
bool parser_takes(const std::string& text) {
  // The depth check runs first, so the parser never meets a text nested deeper than allowed; with
  // no callback and exceptions off, nlohmann returns a discarded value on any fault instead of
  // throwing.
  return json_depth_within(text) && !json::parse(text, nullptr, false).is_discarded();
}

/// A value and its events as one text: "{" "}" "[" "]", "k" and "s" with
/// the decoded bytes of a name or a string, "n", "b", "z" for a number, a
/// boolean, null.
void add_string(std::string& trace, char tag, std::string_view bytes) {
  // Each string is written as tag, byte count, colon and bytes, so a name or string holding
  // brackets, digits or tag letters cannot be read as the events after it: the decoded string "ab"
  // gives "s2:ab".
  trace += tag;
  trace += std::to_string(bytes.size()) + ":";
  trace += bytes;
}

// Records the scanner's events in the same alphabet that ParserTrace uses, so the two readers can
// be compared as plain strings.
class Trace final : public JsonEvents {
 public:
  std::string text;

 private:
  void begin_object() override { text += '{'; }
  void end_object() override { text += '}'; }
  void begin_array() override { text += '['; }
  void end_array() override { text += ']'; }
  void key(const JsonString& name) override { add_decoded('k', name); }
  void string(const JsonString& value) override { add_decoded('s', value); }
  void scalar(JsonScalar kind) override {
    text += kind == JsonScalar::number ? 'n' : kind == JsonScalar::boolean ? 'b' : 'z';
  }
  // Decodes through append_to, then checks that equals agrees with those bytes, so both ways of
  // reading a JsonString are tested on every name and string the scanner reports.
  void add_decoded(char tag, const JsonString& s) {
    std::string decoded;
    s.append_to(decoded);
    EXPECT_TRUE(s.equals(decoded)) << s.raw();
    add_string(text, tag, decoded);
  }
};

/// The same trace from nlohmann's own events.
struct ParserTrace {
  // Handler for json::sax_parse; all three number kinds map to 'n' because the scanner reports
  // only that a value is a number, and returning true lets parsing go on.
  std::string text;
  bool null() { return text += 'z', true; }
  bool boolean(bool) { return text += 'b', true; }
  bool number_integer(json::number_integer_t) { return text += 'n', true; }
  bool number_unsigned(json::number_unsigned_t) { return text += 'n', true; }
  bool number_float(json::number_float_t, const json::string_t&) { return text += 'n', true; }
  bool string(json::string_t& s) { return add_string(text, 's', s), true; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return text += '{', true; }
  bool key(json::string_t& s) { return add_string(text, 'k', s), true; }
  bool end_object() { return text += '}', true; }
  bool start_array(std::size_t) { return text += '[', true; }
  bool end_array() { return text += ']', true; }
  // Returning false stops the parse; it is only run on texts that both readers have already
  // accepted.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

/// Objects nested `levels` deep, each the value of the one around it.
std::string objects(std::size_t levels) {
  // For levels 2 this builds {"k":{"k":1}}: the openers, one value, then every closing brace.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"k":)";
  return text + "1" + std::string(levels, '}');
}

// Used for the verdict alone; the events go to a plain JsonEvents, and nothing in the test reads
// them.
JsonScan scan(const std::string& text) {
  JsonEvents none;
  return scan_json(text, none);
}

// A JsonScan holds two verdicts: whether the text is one JSON value, and whether the whole text is
// UTF-8. "[1]\0\xFF" gives {true, false} because the NUL ends the JSON, but the UTF-8 check still
// reaches the bad byte after it.
TEST(JsonScan, TakesWhatTheParserTakes) {
  struct Case {
    const char* what;
    std::string text;
    JsonScan want;
  };
  const std::vector<Case> cases = {
      {"a string alone", R"("x")", {true, true}},
      {"a number alone", "-0.5e+2", {true, true}},
      {"null alone, spaced", " \t\r\nnull\n", {true, true}},
      {"nothing", "", {false, true}},
      {"only white space", " \n", {false, true}},
      {"a form feed is no white space", "\f1", {false, true}},
      {"two values", "1 2", {false, true}},
      {"a byte-order mark first", "\xEF\xBB\xBF[]", {true, true}},
      {"a byte-order mark after a blank", " \xEF\xBB\xBF[]", {false, true}},
      {"half a byte-order mark", "\xEF\xBB[]", {false, false}},
      {"a NUL byte ends the text", "[1]\0 not json"s, {true, true}},
      {"a NUL byte inside the value", "[1\0]"s, {false, true}},
      {"after the NUL the bytes are still UTF-8 checked", "[1]\0\xFF"s, {true, false}},
      {"after the NUL the nesting still counts",
       "[1]\0"s + std::string(MAX_JSON_DEPTH + 1, '['),
       {false, true}},
      {"after the NUL brackets in a string do not count",
       "[1]\0\""s + std::string(MAX_JSON_DEPTH + 1, '[') + "\"",
       {true, true}},
      {"the nesting limit",
       std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'),
       {true, true}},
      {"one past the nesting limit",
       std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
       {false, true}},
      {"objects to the nesting limit", objects(MAX_JSON_DEPTH), {true, true}},
      {"objects one past it", objects(MAX_JSON_DEPTH + 1), {false, true}},
      {"UTF-8 in a string", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]", {true, true}},
      {"a lone continuation byte in a string", "[\"\x80\"]", {false, false}},
      {"an encoded surrogate in a string", "[\"\xED\xA0\x80\"]", {false, false}},
      {"a sequence cut by the end", "[\"\xE2\x82", {false, false}},
      {"UTF-8 outside a string is no JSON, but UTF-8", "[\xC3\xA9]", {false, true}},
      {"bad UTF-8 after the fault is still seen", "[1,,\"\xFF\"]", {false, false}},
      {"bad UTF-8 after a fault inside a string", "[\"\\x\xFF\"]", {false, false}},
      {"a raw control character", "[\"\x1F\"]", {false, true}},
      {"a raw NUL in a string", "[\"\0\"]"s, {false, true}},
      {"DEL is no control character", "[\"\x7F\"]", {true, true}},
      {"an escaped NUL", R"(["\u0000"])", {true, true}},
      {"an unknown escape", R"(["\a"])", {false, true}},
      {"a surrogate pair, hex in both cases", R"(["\ud83D\uDE00"])", {true, true}},
      {"a high surrogate alone", R"(["\ud83d"])", {false, true}},
      {"a high surrogate before another escape", R"(["\ud83d\n"])", {false, true}},
      {"two high surrogates", R"(["\ud83d\ud83d"])", {false, true}},
      {"a low surrogate alone", R"(["\ude00"])", {false, true}},
      {"three hex digits", R"(["\u123"])", {false, true}},
      {"a number past the double range", "[1e309]", {false, true}},
      {"a number just inside it", "[1.7976931348623157e308]", {true, true}},
      {"a number that rounds out of it", "[1.7976931348623159e308]", {false, true}},
      {"far below the double range", "[1e-99999]", {true, true}},
      {"zero with a huge exponent", "[0e99999999999999999999]", {true, true}},
      {"an integer of 309 digits within the double range",
       "[1" + std::string(308, '0') + "]",
       {true, true}},
      {"an integer of 309 digits past it", "[2" + std::string(308, '0') + "]", {false, true}},
      {"a leading zero", "[01]", {false, true}},
      {"a plus sign", "[+1]", {false, true}},
      {"no digit before the point", "[.5]", {false, true}},
      {"no digit after the point", "[1.]", {false, true}},
      {"no digit in the exponent", "[1e+]", {false, true}},
      {"a trailing comma", "[1,]", {false, true}},
      {"a comment", "[1/*c*/]", {false, true}},
      {"a name that is no string", "{a:1}", {false, true}},
      {"a literal cut short", "[tru]", {false, true}},
      {"a literal in capitals", "[True]", {false, true}},
  };
  // Each case is checked against nlohmann and valid_utf8 as well as against its expected pair, so
  // a wrong entry in the table shows up as a disagreement rather than passing unnoticed.
  for (const Case& c : cases) {
    const JsonScan got = scan(c.text);
    // Each case is what the parser itself says.
    EXPECT_EQ(got.json, parser_takes(c.text)) << c.what;
    EXPECT_EQ(got.utf8, valid_utf8(c.text)) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(JsonScan, TellsTheValuesInTheOrderOfTheText) {
  Trace trace;
  const std::string text =
      R"({"a":"x", "b" : [1, -2.5e3, true, false, null, {}, []], "c\u0041":{"d":"\ud83d\ude00\n"}})";
  EXPECT_EQ(scan_json(text, trace), (JsonScan{true, true}));
  EXPECT_EQ(trace.text, "{k1:as1:xk1:b[nnbbz{}[]]k2:cA{k1:ds5:\xF0\x9F\x98\x80\n}}");
}

// Strings are read eight bytes at a time: every byte, and every escape and
// sequence that needs a look, at every offset around the word edges of a
// long ASCII run, is judged and decoded as it would be alone.
TEST(JsonScan, SeesEveryByteOfNoteAtEveryOffsetInAString) {
  // The pieces are escapes, a lone high surrogate, an unknown escape, an escaped quote, a quote
  // that ends the string early, sound and broken multi-byte UTF-8, and then every single byte
  // value.
  std::vector<std::string> pieces = {
      "\\n"s,   "\\u00e9"s,  "\\ud83d\\ude00"s,   "\\ud83d"s,      "\\x"s,     "\\\""s,
      "\"x\""s, "\xC3\xA9"s, "\xF0\x9F\x90\x8D"s, "\xED\xA0\x80"s, "\xE2\x82"s};
  for (int byte = 0; byte < 256; ++byte) pieces.emplace_back(1, static_cast<char>(byte));
  for (const std::string& piece : pieces) {
    // Each added 'a' moves the piece one byte further along the run, so it lands at every position
    // within and across eight-byte words.
    for (std::size_t before = 0; before <= test::whole_or_short<std::size_t>(17, 9); ++before) {
      // These tail lengths place the closing quote at different offsets from the end of a word, so
      // a word that ends part-way through the string is also tried.
      for (const std::size_t after : {0u, 4u, 5u, 6u, 9u}) {
        const std::string text =
            "[\"" + std::string(before, 'a') + piece + std::string(after, 'z') + "\"]";
        Trace trace;
        const JsonScan got = scan_json(text, trace);
        EXPECT_EQ(got.json, parser_takes(text)) << text;
        EXPECT_EQ(got.utf8, valid_utf8(text)) << text;
        // Traces are compared only for texts the scanner took, since parser_takes has already
        // agreed on acceptance.
        if (!got.json) continue;
        ParserTrace parsed;
        // The parser's events are taken from the same text through the ParserTrace handlers.
        json::sax_parse(text, &parsed);
        EXPECT_EQ(trace.text, parsed.text) << text;
      }
    }
  }
}

TEST(JsonString, DecodesEveryEscape) {
  struct Case {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\uD83D\uDE00!)", "\xF0\x9F\x98\x80!"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    // The second argument tells JsonString whether the raw bytes hold any escape, found here by
    // looking for a backslash.
    const JsonString s(c.raw, c.raw.find('\\') != std::string::npos);
    std::string out = "<";
    s.append_to(out);
    EXPECT_EQ(out, "<" + c.decoded) << c.raw;
    EXPECT_TRUE(s.equals(c.decoded)) << c.raw;
    // Equality must fail on one extra byte and on one byte short, so a prefix match is not counted
    // as equal.
    EXPECT_FALSE(s.equals(c.decoded + "x")) << c.raw;
    EXPECT_FALSE(s.equals(c.decoded.substr(0, c.decoded.size() - 1))) << c.raw;
  }
  // What the scanner never passes still decodes within its bounds.
  for (const std::string raw : {"\\", "\\u12", "\\ud83d", "\\udc00x", "\\q"}) {
    std::string out;
    JsonString(raw, true).append_to(out);
    EXPECT_EQ(out, raw);
  }
}

// Texts of every kind, half of them broken: the scanner takes exactly those
// the parser takes, and of those it tells the same values, decoded alike.
TEST(JsonScan, AgreesWithTheParserOnRandomTexts) {
  // A fixed seed makes every run produce the same texts, so any failure can be repeated.
  std::mt19937 rng(20240521);
  const int rounds = test::whole_or_short(20000, 4000);
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each text is given one to four levels of depth, taken from rng() % 4.
    std::string text = test::random_json(rng, 1 + static_cast<int>(rng() % 4));
    // About half the texts are mutated, and most of those then become invalid JSON or invalid
    // UTF-8.
    if (rng() % 2 == 0) text = test::mutated(text, rng);
    Trace trace;
    const JsonScan got = scan_json(text, trace);
    const bool want = parser_takes(text);
    // ASSERT stops at the first disagreement and prints the text that caused it, rather than
    // flooding the output across thousands of rounds.
    ASSERT_EQ(got.json, want) << text;
    ASSERT_EQ(got.utf8, valid_utf8(text)) << text;
    if (!want) continue;
    ++taken;
    ParserTrace parsed;
    json::sax_parse(text, &parsed);
    // At the end, the count of accepted texts must exceed a third of the rounds, so the comparison
    // is not run almost wholly on broken input.
    ASSERT_EQ(trace.text, parsed.text) << text;
  }
  // Broken texts are not all there is.
  EXPECT_GT(taken, rounds / 3);
}

}  // namespace
}  // namespace vurn::util
