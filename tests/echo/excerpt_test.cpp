// The transcript excerpt: which lines are kept, the byte budget over the
// newest of them, the copy's failures and the outcome that settles the cursor.
#include "echo/excerpt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::echo {
namespace {

namespace fs = std::filesystem;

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
