// The transcript excerpt: which lines are kept, the byte budget over the
// newest of them, the copy's failures and the outcome that settles the cursor.
#include "echo/excerpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "excerpt_reference.h"
#include "support/json_cases.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/json_depth.h"

namespace vurn::echo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::int64_t kCutoff = 1713600000;  // 2024-04-20T08:00:00Z

std::string assistant_text(const std::string& stamp, const std::string& text) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}}]}}}})",
      stamp, text);
}
std::string assistant_tool_use(const std::string& stamp) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"tool_use","name":"Bash","input":{{}}}}]}}}})",
      stamp);
}
std::string user_with(const std::string& stamp, const std::string& content_json) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":{}}}}})", stamp,
      content_json);
}

constexpr const char* kAfter = "2024-04-20T08:00:01+00:00";

TEST(KeepLine, KeepsOnlyConversationAfterTheCutOff) {
  struct Case {
    const char* what;
    std::string line;
    bool kept;
  };
  const std::vector<Case> cases = {
      // The cut-off: strictly after its second, fractions dropped.
      {"stamped at the cut-off", assistant_text("2024-04-20T08:00:00+00:00", "x"), false},
      {"a fraction into the cut-off second", assistant_text("2024-04-20T08:00:00.999Z", "x"),
       false},
      {"one second later", assistant_text(kAfter, "x"), true},
      {"another zone, same instant as the cut-off",
       assistant_text("2024-04-20T10:00:00+02:00", "x"), false},
      {"another zone, a second later", assistant_text("2024-04-20T10:00:01+02:00", "x"), true},
      {"as Claude Code stamps it", assistant_text("2024-04-20T08:00:01.284Z", "x"), true},
      {"long before", assistant_text("2020-01-01T00:00:00Z", "x"), false},
      // User lines.
      {"user text", user_with(kAfter, R"("hello world")"), true},
      {"user object content", user_with(kAfter, R"({"anything":1})"), true},
      {"user text blocks", user_with(kAfter, R"([{"type":"text","text":"hi"}])"), true},
      {"user empty array", user_with(kAfter, "[]"), true},
      {"user tool result",
       user_with(kAfter, R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])"), false},
      {"user text beside a tool result",
       user_with(kAfter, R"([{"type":"text","text":"hi"},{"type":"tool_result","content":"x"}])"),
       false},
      {"user content null", user_with(kAfter, "null"), false},
      {"user content a number", user_with(kAfter, "3"), false},
      {"user content a boolean", user_with(kAfter, "true"), false},
      {"user without content", R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{}})",
       false},
      {"user message an array",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":["content"]})", false},
      {"user without timestamp", R"({"type":"user","message":{"content":"hello world"}})", false},
      // Assistant lines.
      {"assistant thinking",
       fmt::format(
           R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"thinking","thinking":"hm"}}]}}}})",
           kAfter),
       true},
      {"assistant tool use only", assistant_tool_use(kAfter), false},
      {"assistant text after a tool use",
       fmt::format(
           R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use"}},{{"type":"text","text":"r"}}]}}}})",
           kAfter),
       true},
      {"assistant content a string",
       fmt::format(R"({{"type":"assistant","timestamp":"{}","message":{{"content":"reply"}}}})",
                   kAfter),
       false},
      {"assistant block type in capitals",
       fmt::format(
           R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"Text"}}]}}}})",
           kAfter),
       false},
      // Other types and malformed lines.
      {"system line", fmt::format(R"({{"type":"system","timestamp":"{}","message":{{}}}})", kAfter),
       false},
      {"progress line with text content",
       fmt::format(R"({{"type":"progress","timestamp":"{}","message":{{"content":"x"}}}})", kAfter),
       false},
      {"type in capitals",
       fmt::format(R"({{"type":"User","timestamp":"{}","message":{{"content":"x"}}}})", kAfter),
       false},
      {"no type", fmt::format(R"({{"timestamp":"{}","message":{{"content":"x"}}}})", kAfter),
       false},
      {"timestamp a number", R"({"type":"user","timestamp":1713600001,"message":{"content":"x"}})",
       false},
      {"timestamp not a date",
       R"({"type":"user","timestamp":"yesterday","message":{"content":"x"}})", false},
      {"not json", "not json", false},
      {"empty", "", false},
      {"cut short", user_with(kAfter, R"("hello")").substr(0, 40), false},
      {"an array", "[1,2,3]", false},
      {"nested past the limit",
       fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"content":"x"}},"deep":{}1{}}})",
                   kAfter, std::string(200, '['), std::string(200, ']')),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keep_line(c.line, kCutoff), c.kept) << c.what << ": " << c.line;
}

/// A user line that is kept as it stands, with `members` (each with a
/// comma before it) after its own.
std::string kept_user(const std::string& members) {
  return R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":"hi"})" +
         members + "}";
}
/// An assistant line whose message content is `content`.
std::string assistant_with(const std::string& content) {
  return R"({"type":"assistant","timestamp":"2024-04-20T08:00:01Z","message":{"content":)" +
         content + "}}";
}

constexpr LineVerdict kKept = LineVerdict::kept;
constexpr LineVerdict kDropped = LineVerdict::dropped;
constexpr LineVerdict kUnreadable = LineVerdict::unreadable;

// Lines as the parser reads them: its rules of syntax, its tree (the last
// of a repeated name wins) and decoded text, and UTF-8 judged over the
// whole line before anything else. Each case is also put to the tree-based
// rule the scanner replaced, so the table cannot drift from it.
TEST(KeepLine, ReadsEachLineAsTheParserDoes) {
  struct Case {
    const char* what;
    std::string line;
    LineVerdict verdict;
  };
  const std::string kept = kept_user("");
  const std::string deep =
      std::string(util::MAX_JSON_DEPTH - 1, '[') + "1" + std::string(util::MAX_JSON_DEPTH - 1, ']');
  const std::vector<Case> cases = {
      // A repeated name: the last value counts, whichever way it turns.
      {"type user, then system", R"({"type":"user","type":"system",)" + kept.substr(15), kDropped},
      {"type system, then user", R"({"type":"system",)" + kept.substr(1), kKept},
      {"stamp after the cut-off, then before", kept_user(R"(,"timestamp":"2020-01-01T00:00:00Z")"),
       kDropped},
      {"stamp before the cut-off, then after",
       R"({"timestamp":"2020-01-01T00:00:00Z",)" + kept.substr(1), kKept},
      {"stamp, then a number", kept_user(R"(,"timestamp":1713600001)"), kDropped},
      {"a message, then one without content", kept_user(R"(,"message":{}})"), kDropped},
      {"a message, then one that is no object", kept_user(R"(,"message":"hi")"), kDropped},
      {"no content, then a message with it", R"({"message":{"role":"user"},)" + kept.substr(1),
       kKept},
      {"a tool result, then text, in one message",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":[{"type":"tool_result"}],"content":"hi"}})",
       kKept},
      {"text, then a tool result, in one message",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":"hi","content":[{"type":"tool_result"}]}})",
       kDropped},
      {"a tool result, then no blocks, in one message",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":[{"type":"tool_result"}],"content":[]}})",
       kKept},
      {"a block typed text, then tool_use",
       assistant_with(R"([{"type":"text","type":"tool_use"}])"), kDropped},
      {"a block typed tool_use, then text",
       assistant_with(R"([{"type":"tool_use","type":"text"}])"), kKept},
      {"a block typed tool_result, then text, in a user line",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":[{"type":"tool_result","type":"text"}]}})",
       kKept},
      // Names and values are compared decoded, exactly.
      {"escaped names and values",
       R"({"ty\u0070e":"us\u0065r","\u0074imestamp":"2024\u002d04-20T08:00:01Z","mess\u0061ge":{"cont\u0065nt":"hi"}})",
       kKept},
      {"an escaped block type", assistant_with(R"([{"type":"te\u0078t"},{"type":"x"}])"), kKept},
      {"an escaped thinking block", assistant_with(R"([{"\u0074ype":"t\u0068inking"}])"), kKept},
      {"an escaped tool result",
       R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":[{"type":"tool\u005fresult"}]}})",
       kDropped},
      {"a type with a NUL after it", R"({"type":"user\u0000")" + kept.substr(14), kDropped},
      {"a type in other case", R"({"type":"\u0055ser")" + kept.substr(14), kDropped},
      {"a name with a slash after it", R"({"type\/":"user")" + kept.substr(14), kDropped},
      {"a block type with a blank after it", assistant_with(R"([{"type":"text "}])"), kDropped},
      // Strings: escapes, surrogates, control characters.
      {"a surrogate pair", kept_user(R"(,"s":"\ud83d\ude00")"), kKept},
      {"a surrogate pair in capitals", kept_user(R"(,"s":"\uD83D\uDE00")"), kKept},
      {"a high surrogate alone", kept_user(R"(,"s":"\ud83dx")"), kDropped},
      {"a high surrogate at the end of the string", kept_user(R"(,"s":"\ud83d")"), kDropped},
      {"a high surrogate before another escape", kept_user(R"(,"s":"\ud83d\n")"), kDropped},
      {"a high surrogate before a BMP escape", kept_user(R"(,"s":"\ud83d\u0041")"), kDropped},
      {"a low surrogate alone", kept_user(R"(,"s":"\ude00")"), kDropped},
      {"a hex digit out of range", kept_user(R"(,"s":"\u12g4")"), kDropped},
      {"an unknown escape", kept_user(R"(,"s":"\x41")"), kDropped},
      {"an escaped NUL", kept_user(R"(,"s":"\u0000")"), kKept},
      {"a raw tab", kept_user(",\"s\":\"a\tb\""), kDropped},
      {"a raw unit separator", kept_user(",\"s\":\"\x1F\""), kDropped},
      {"a raw NUL in a string", kept_user(",\"s\":\"\0\""s), kDropped},
      {"DEL", kept_user(",\"s\":\"\x7F\""), kKept},
      // The byte-order mark.
      {"a byte-order mark first", "\xEF\xBB\xBF" + kept, kKept},
      {"a byte-order mark after a blank", " \xEF\xBB\xBF" + kept, kDropped},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + kept, kDropped},
      {"two thirds of a byte-order mark", "\xEF\xBB" + kept, kUnreadable},
      // Numbers.
      {"numbers of every form",
       kept_user(
           R"(,"n":[0,-0,7,-12.5,1e5,1E+5,2.5e-3,1e308,1e-400,0e99999,18446744073709551616])"),
       kKept},
      {"an integer of 309 digits within the double range",
       kept_user(",\"n\":1" + std::string(308, '0')), kKept},
      {"a number past the double range", kept_user(R"(,"n":1e309)"), kDropped},
      {"a negative number past it", kept_user(R"(,"n":-1e309)"), kDropped},
      {"an integer of 309 digits past it", kept_user(",\"n\":2" + std::string(308, '0')), kDropped},
      {"a leading zero", kept_user(R"(,"n":01)"), kDropped},
      {"a plus sign", kept_user(R"(,"n":+1)"), kDropped},
      {"no digit before the point", kept_user(R"(,"n":.5)"), kDropped},
      {"no digit after the point", kept_user(R"(,"n":1.)"), kDropped},
      {"no digit after the point, an exponent", kept_user(R"(,"n":1.e5)"), kDropped},
      {"no digit in the exponent", kept_user(R"(,"n":1e)"), kDropped},
      {"a minus alone", kept_user(R"(,"n":-)"), kDropped},
      {"hex", kept_user(R"(,"n":0x10)"), kDropped},
      {"literals", kept_user(R"(,"l":[true,false,null])"), kKept},
      {"a literal cut short", kept_user(R"(,"l":tru)"), kDropped},
      {"a literal in capitals", kept_user(R"(,"l":Null)"), kDropped},
      // What follows the value.
      {"white space after", kept + " \t\r\n", kKept},
      {"a word after", kept + " x", kDropped},
      {"a comma after", kept + ",", kDropped},
      {"a closer after", kept + "}", kDropped},
      {"a second value after", kept + kept, kDropped},
      {"a trailing comma inside", kept_user(R"(,"a":[1,])"), kDropped},
      {"a comma before the closer", kept_user(","), kDropped},
      {"a comment", kept_user(R"(,/*note*/"a":1)"), kDropped},
      {"anything after a NUL byte", kept + "\0 ]] not json"s, kKept},
      {"bad UTF-8 after a NUL byte", kept + "\0\xFF"s, kUnreadable},
      {"deep nesting after a NUL byte", kept + "\0"s + std::string(util::MAX_JSON_DEPTH + 1, '['),
       kDropped},
      {"nesting to the limit after a NUL byte",
       kept + "\0"s + std::string(util::MAX_JSON_DEPTH, '['), kKept},
      // Nesting: the line itself is the first level.
      {"nested to the limit", kept_user(",\"deep\":" + deep), kKept},
      {"nested one past it", kept_user(",\"deep\":[" + deep + "]"), kDropped},
      // UTF-8 is judged over the whole line, whatever the JSON is.
      {"UTF-8 in a string", kept_user(",\"s\":\"caf\xC3\xA9 \xF0\x9F\x90\x8D\""), kKept},
      {"bad UTF-8 in a string", kept_user(",\"s\":\"\xC3\x28\""), kUnreadable},
      {"a sequence cut by the end of the line", kept + "\xE2\x82", kUnreadable},
      {"an encoded surrogate", kept_user(",\"s\":\"\xED\xA0\x80\""), kUnreadable},
      {"UTF-8 where no string is", kept_user(",\"s\":\xC3\xA9"), kDropped},
      {"UTF-8 after the value", kept + " \xC3\xA9", kDropped},
      {"bad UTF-8 after a syntax error",
       kept_user(R"(,,"s":")"
                 "\xFF\""),
       kUnreadable},
      {"bad UTF-8 after a bad escape", kept_user(",\"s\":\"\\q \xFF\""), kUnreadable},
      {"bad UTF-8 after a lone surrogate", kept_user(",\"s\":\"\\ud800\xC0\xAF\""), kUnreadable},
      {"bad UTF-8 where no string is", kept_user(",\xFF"), kUnreadable},
      // A line that is no object.
      {"an array of a kept line", "[" + kept + "]", kDropped},
      {"a string", R"("user")", kDropped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference::judge_line(c.line, kCutoff), c.verdict) << c.what << " (the tree)";
    EXPECT_EQ(judge_line(c.line, kCutoff), c.verdict) << c.what;
    EXPECT_EQ(keep_line(c.line, kCutoff), reference::keep_line(c.line, kCutoff)) << c.what;
  }
}

/// Transcript lines of random make: the members the rule reads, in any
/// order, sometimes repeated, with names and values now and then escaped,
/// and values of every kind around them.
class LineMaker {
 public:
  explicit LineMaker(std::mt19937& rng) : rng_(rng) {}

  std::string line() {
    // The three members the rule reads, in any order, then a few more of
    // any kind: repeats among them.
    std::vector<std::string> members = {member(0), member(1), member(2)};
    std::shuffle(members.begin(), members.end(), rng_);
    for (std::size_t n = rng_() % 4; n > 0; --n) {
      members.insert(members.begin() + rng_() % (members.size() + 1), member(rng_() % 4));
    }
    std::string text = rng_() % 20 == 0 ? "\xEF\xBB\xBF{" : "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? "," : "") + members[i];
    return text + "}";
  }

 private:
  std::string pick(std::initializer_list<const char*> from) {
    return *(from.begin() + rng_() % from.size());
  }
  /// `text` quoted, one of its letters now and then written as an escape.
  std::string name(std::string text) {
    if (rng_() % 4 == 0) {
      const std::size_t at = rng_() % text.size();
      text.replace(at, 1, fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at])));
    }
    return "\"" + text + "\"";
  }
  std::string member(unsigned kind) {
    switch (kind) {
      case 0:
        return name("type") + ":" +
               pick({"\"user\"", "\"assistant\"", "\"us\\u0065r\"", "\"assistant\"", "\"user\"",
                     "\"system\"", "\"User\"", "null"});
      case 1: return name("timestamp") + ":" + stamp();
      case 2: return name("message") + ":" + message();
      default: return name("extra") + ":" + test::random_json(rng_, 2);
    }
  }
  std::string stamp() {
    return pick({"\"2024-04-20T08:00:01Z\"", "\"2024-04-20T08:00:01.284Z\"",
                 "\"2024-04-20T08:00:02Z\"", "\"2024-04-20T08:00:00Z\"",
                 "\"2024-04-20T08:00:00.999Z\"", "\"2024-04-20T10:00:01+02:00\"",
                 "\"2024\\u002d04-20T08:00:05Z\"", "\"2024-04-20T08:00:01Z\\u0000\"",
                 "\"2024-04-20T08:00:03Z\"", "\"yesterday\"", "1713600001"});
  }
  std::string block() {
    std::string text = "{";
    for (std::size_t n = 1 + rng_() % 2; n > 0; --n) {
      text += name("type") + ":" +
              pick({"\"text\"", "\"thinking\"", "\"tool_result\"", "\"tool_use\"", "\"Text\"",
                    "\"te\\u0078t\"", "7", "{}"}) +
              ",";
    }
    return text + R"("text":"words"})";
  }
  std::string content() {
    switch (rng_() % 4) {
      case 0: return "\"hello\"";
      case 1: return test::random_json(rng_, 2);
      default: {
        // Blocks, now and then among other values.
        std::string text = "[";
        for (std::size_t n = rng_() % 4; n > 0; --n) {
          text += (rng_() % 5 == 0 ? test::random_json(rng_, 1) : block()) + (n > 1 ? "," : "");
        }
        return text + "]";
      }
    }
  }
  std::string message() {
    if (rng_() % 8 == 0) return test::random_json(rng_, 1);
    std::string text = R"({"role":"user")";
    for (std::size_t n = rng_() % 4; n > 0; --n) text += "," + name("content") + ":" + content();
    return text + "}";
  }

  std::mt19937& rng_;
};

// Many lines of the transcript's shapes, a third of them then broken, judged
// by the scanner and by the tree-based rule it replaced.
TEST(KeepLine, AgreesWithTheParsedTreeOnRandomLines) {
  std::mt19937 rng(20240420);
  LineMaker maker(rng);
  const int rounds = test::whole_or_short(10000, 2000);
  int kept = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string line = maker.line();
    if (rng() % 3 == 0) line = test::mutated(line, rng);
    const LineVerdict want = reference::judge_line(line, kCutoff);
    ASSERT_EQ(judge_line(line, kCutoff), want) << line;
    ASSERT_EQ(keep_line(line, kCutoff), reference::keep_line(line, kCutoff)) << line;
    kept += want == kKept;
  }
  // Kept lines are not rare, or the rule would hardly be tried.
  EXPECT_GT(kept, rounds / 25);
}

class Excerpt : public ::testing::Test {
 protected:
  fs::path write_source(const std::string& text) {
    const fs::path p = dir_.path() / "session.jsonl";
    EXPECT_TRUE(util::write_file(p, text).has_value());
    return p;
  }
  fs::path destination() const { return dir_.path() / "echo-input-1.jsonl"; }
  std::string written() const { return util::read_file(destination()).value_or("<missing>"); }

  test::TempDir dir_;
};

TEST_F(Excerpt, NewestKeptLinesWithinTheCap) {
  const std::string first = assistant_text("2024-04-20T08:00:01+00:00", "first");
  const std::string middle = assistant_text("2024-04-20T08:00:02+00:00", "middle");
  const std::string last = assistant_text("2024-04-20T08:00:03+00:00", "last");
  const fs::path source = write_source(first + "\n" + middle + "\n" + last + "\n" +
                                       assistant_tool_use("2024-04-20T08:00:04+00:00") + "\n");

  const auto roomy = extract_excerpt(source, destination(), kCutoff, 65536);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_EQ(*roomy, (ExcerptCounts{405, 3, 0}));
  EXPECT_EQ(written(), first + "\n" + middle + "\n" + last + "\n");

  const auto tight = extract_excerpt(source, destination(), kCutoff, 150);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, (ExcerptCounts{134, 1, 0}));
  EXPECT_EQ(written(), last + "\n") << "the file was truncated, not appended to";

  // A line fits when it and its line feed are exactly the cap.
  const auto exact = extract_excerpt(source, destination(), kCutoff, last.size() + 1);
  EXPECT_EQ(exact.value().lines_written, 1u);
  const auto short_by_one = extract_excerpt(source, destination(), kCutoff, last.size());
  EXPECT_EQ(short_by_one.value(), (ExcerptCounts{0, 0, 0}));
  EXPECT_EQ(written(), "") << "written even when nothing is kept";
}

TEST_F(Excerpt, ALineTooLongForTheCapIsLeftOutAndChangesNothing) {
  const std::string a = assistant_text("2024-04-20T08:00:01Z", "a");
  const std::string b = assistant_text("2024-04-20T08:00:03Z", "b");
  const std::string kept_huge = assistant_text("2024-04-20T08:00:02Z", std::string(5000, 'h'));
  const std::string dropped_huge =
      assistant_tool_use("2024-04-20T08:00:02Z") + std::string(5000, ' ');
  // Never half a line: a line that cannot fit is passed over unread, kept
  // kind or not, and the lines around it stay. So does one that is one byte
  // too long once its line feed is counted.
  const std::string just_over = assistant_text("2024-04-20T08:00:02Z", std::string(900, 'j'));
  const std::uint64_t cap = just_over.size();
  for (const std::string& huge : {kept_huge, dropped_huge, just_over, kept_huge + "\r"}) {
    const fs::path source = write_source(a + "\n" + huge + "\n" + b + "\n");
    const auto counts = extract_excerpt(source, destination(), kCutoff, cap);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(written(), a + "\n" + b + "\n") << huge.size();
    EXPECT_EQ(*counts, (ExcerptCounts{a.size() + b.size() + 2, 2, 0}));
  }
  // One that fits with its line feed is kept.
  const fs::path fits = write_source(a + "\n" + just_over + "\n");
  ASSERT_TRUE(extract_excerpt(fits, destination(), kCutoff, cap + 1).has_value());
  EXPECT_EQ(written(), just_over + "\n");
}

TEST_F(Excerpt, LineEndsBadBytesAndLongLines) {
  const std::string one = assistant_text("2024-04-20T08:00:01Z", "one");
  const std::string two = assistant_text("2024-04-20T08:00:02Z", "two");
  // Longer than one read of the file, so it arrives in several pieces.
  const std::string long_line = assistant_text("2024-04-20T08:00:03Z", std::string(300000, 'l'));
  const std::string bad = assistant_text("2024-04-20T08:00:04Z", "bad \xff\xfe bytes");
  const std::string last_without_feed = assistant_text("2024-04-20T08:00:05Z", "end");
  const fs::path source = write_source(one + "\r\n\r\n" + two + "\n" + long_line + "\n" + bad +
                                       "\n" + "\xc3\n" + last_without_feed);
  const auto counts = extract_excerpt(source, destination(), kCutoff, 1 << 20);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->unreadable_lines, 2u);
  EXPECT_EQ(counts->lines_written, 4u);
  EXPECT_EQ(written(), one + "\n" + two + "\n" + long_line + "\n" + last_without_feed + "\n");
  EXPECT_EQ(counts->bytes_written, written().size());
}

// The cap bounds what is read: a line of cap bytes, its carriage return
// counted, is read (and counted when it is no UTF-8) though it cannot be
// kept with its line feed; a byte more and it is passed over unseen. A cap
// longer than one read of the file moves the line's start between reads.
TEST_F(Excerpt, ALineIsReadUpToTheCapAndKeptBelowIt) {
  const std::string bad = "\xC3\x28";
  for (const std::size_t cap : {std::size_t{300}, std::size_t{100000}}) {
    // A user line of `size` bytes ending in `tail` and a closing quote.
    const auto sized = [&](std::size_t size, const std::string& tail) {
      const std::size_t frame = user_with(kAfter, "\"\"").size() + tail.size();
      return user_with(kAfter, "\"" + std::string(size - frame, 's') + tail + "\"");
    };
    struct Case {
      std::string line;
      std::uint64_t kept;
      std::uint64_t unreadable;
    };
    const std::vector<Case> cases = {
        {sized(cap - 1, ""), 1, 0},
        {sized(cap, ""), 0, 0},
        {sized(cap - 1, "") + "\r", 1, 0},
        {sized(cap - 2, "") + "\r\r", 1, 0},  // one carriage return goes, one stays
        {sized(cap, "") + "\r", 0, 0},
        {sized(cap, bad), 0, 1},
        {sized(cap + 1, bad), 0, 0},
        {sized(cap - 1, bad) + "\r", 0, 1},
        {sized(cap, bad) + "\r", 0, 0},
    };
    for (const Case& c : cases) {
      const std::string stored =
          c.line.ends_with('\r') ? c.line.substr(0, c.line.size() - 1) : c.line;
      for (const char* end : {"\n", ""}) {
        const auto counts =
            extract_excerpt(write_source(c.line + end), destination(), kCutoff, cap);
        ASSERT_TRUE(counts.has_value());
        const std::string what = fmt::format("cap {}, line of {}", cap, c.line.size());
        EXPECT_EQ(counts->lines_written, c.kept) << what;
        EXPECT_EQ(counts->unreadable_lines, c.unreadable) << what;
        EXPECT_EQ(written(), c.kept ? stored + "\n" : "") << what;
      }
    }
  }
}

// The copy reads 64 KiB at a time. A line that the first read ends in, at
// its first and last bytes, between its carriage return and line feed, or
// inside a multi-byte sequence or an escape, is judged and written as if
// it came whole.
TEST_F(Excerpt, ALineCutByAReadIsJudgedWhole) {
  constexpr std::size_t kRead = 1 << 16;
  const std::string kept = user_with(kAfter, R"("caf\u00e9 )"
                                             "\xF0\x9F\x90\x8D"
                                             R"( \ud83d\ude00")");
  const std::vector<std::string> lines = {
      kept + "\r",
      user_with(kAfter, "\"a bad \xF0\x9F\x90 sequence\""),
      kept + "\0\xFF"s,
  };
  const std::string last = assistant_text(kAfter, "last");
  const std::string pad_frame = R"({"type":"progress","pad":""})";
  for (const std::string& line : lines) {
    const std::string stored = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    std::string want;
    std::uint64_t unreadable = 0;
    for (const std::string& l : {stored, last}) {
      const LineVerdict verdict = reference::judge_line(l, kCutoff);
      if (verdict == kKept) want += l + "\n";
      unreadable += verdict == kUnreadable;
    }
    // Where the read ends: so many bytes into the line (its size is the
    // line feed, one more the start of the next line).
    std::set<std::size_t> cuts = {0, 1, line.size() - 1, line.size(), line.size() + 1};
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c >= 0x80 || c == '\\' || c == '\0') cuts.insert({i, i + 1, i + 2});
    }
    for (const std::size_t cut : cuts) {
      // A progress line, never kept, that ends `cut` bytes before the read.
      const std::string first = R"({"type":"progress","pad":")" +
                                std::string(kRead - cut - 1 - pad_frame.size(), 'p') + "\"}";
      const std::string text = first + "\n" + line + "\n" + last + "\n";
      const auto counts = extract_excerpt(write_source(text), destination(), kCutoff, 1 << 20);
      ASSERT_TRUE(counts.has_value());
      ASSERT_EQ(written(), want) << "cut " << cut << " into " << line;
      ASSERT_EQ(counts->unreadable_lines, unreadable) << "cut " << cut << " into " << line;
    }
  }
}

TEST_F(Excerpt, FailuresAndTheirOutcome) {
  // No source: not found, and the destination is not created.
  const auto missing = extract_excerpt(dir_.path() / "absent.jsonl", destination(), kCutoff, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(excerpt_source(missing), ExcerptSource(ExcerptMissing{}));

  // A destination whose folder is gone: a file the copy needed does not
  // exist either.
  const fs::path source = write_source(assistant_text(kAfter, "x") + "\n");
  const fs::path blocked = dir_.path() / "no-such-dir" / "out.jsonl";
  const auto unwritable = extract_excerpt(source, blocked, kCutoff, 100);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(excerpt_source(unwritable), ExcerptSource(ExcerptMissing{}));

  // A source that is a directory cannot be read as a transcript.
  const auto directory = extract_excerpt(dir_.path(), destination(), kCutoff, 100);
  ASSERT_FALSE(directory.has_value());
  const ExcerptSource io = excerpt_source(directory);
  ASSERT_TRUE(std::holds_alternative<ExcerptIoErr>(io));
  EXPECT_FALSE(std::get<ExcerptIoErr>(io).error.empty());

  EXPECT_EQ(excerpt_source(ExcerptCounts{7, 1, 2}), ExcerptSource(ExcerptOk{{7, 1, 2}}));
}

TEST(ExcerptSourceTag, TagsAndTheCursorRule) {
  struct Case {
    ExcerptSource source;
    ExcerptTag tag;
    bool bump;
  };
  const std::vector<Case> cases = {
      {ExcerptOk{{10, 2, 0}}, {10, 2, 0, "ok"}, true},
      {ExcerptOk{{100, 5, 0}}, {100, 5, 0, "ok"}, true},
      {ExcerptMissing{}, {0, 0, 0, "missing"}, false},
      {ExcerptIoErr{"permission denied"}, {0, 0, 0, "io_err"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerpt_source_tag(c.source), c.tag) << c.tag.tag;
    EXPECT_EQ(should_bump_cursor(c.source), c.bump) << c.tag.tag;
  }
}

// The copy reads its source once and keeps only a window of lines; what it
// writes must be what the whole list of kept lines, trimmed from the front
// to the cap, would give. Random transcripts with lines of every size around
// the cap, kept and dropped, before and after the cut-off.
TEST_F(Excerpt, StreamingGivesWhatTheWholeListWouldGive) {
  std::mt19937 rng(20240420);
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t cap = 200 + rng() % 4000;
    std::string text;
    std::vector<std::string> kept;
    const int n = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) {
      const int second = static_cast<int>(rng() % 6);  // 0 is the cut-off second
      const std::string stamp = fmt::format("2024-04-20T08:00:0{}Z", second);
      const std::string filler(rng() % (cap + cap / 2), 'f');
      std::string line;
      switch (rng() % 4) {
        case 0: line = assistant_text(stamp, filler); break;
        case 1: line = user_with(stamp, "\"" + filler + "\""); break;
        case 2:
          line = user_with(stamp, R"([{"type":"tool_result","content":")" + filler + "\"}]");
          break;
        default: line = assistant_tool_use(stamp); break;
      }
      if (keep_line(line, kCutoff)) kept.push_back(line);
      text += line + (rng() % 5 == 0 ? "\r\n" : "\n");
    }
    // The list trimmed as a whole: lines that cannot fit by themselves left
    // out, then the oldest first while over the cap.
    std::deque<std::string> expected;
    for (const std::string& l : kept) {
      if (l.size() + 1 <= cap) expected.push_back(l);
    }
    std::uint64_t total = 0;
    for (const auto& l : expected) total += l.size() + 1;
    while (total > cap && !expected.empty()) {
      total -= expected.front().size() + 1;
      expected.pop_front();
    }
    std::string want;
    for (const auto& l : expected) want += l + "\n";

    const auto counts = extract_excerpt(write_source(text), destination(), kCutoff, cap);
    ASSERT_TRUE(counts.has_value());
    ASSERT_EQ(written(), want) << "round " << round << ", cap " << cap;
    EXPECT_EQ(counts->lines_written, expected.size());
    EXPECT_LE(counts->bytes_written, cap);
  }
}

}  // namespace
}  // namespace vurn::echo
