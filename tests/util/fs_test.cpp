#include "util/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/start_gate.h"
#include "support/test_env.h"
#include "util/path.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

using test::entry_names;

std::size_t entries_in(const fs::path& dir) { return entry_names(dir).size(); }

TEST(ReplaceFile, NewContentWholeAndNothingLeftBeside) {
  test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file(file, "old content, longer than the new"));
  ASSERT_TRUE(replace_file_contents(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  ASSERT_TRUE(replace_file_contents(file, ""));
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // There is nothing to replace where no file is, or where a folder is.
  EXPECT_FALSE(replace_file_contents(dir.path() / "missing", "x"));
  EXPECT_FALSE(util::exists(dir.path() / "missing"));
  fs::create_directories(dir.path() / "folder" / "inner");
  EXPECT_FALSE(replace_file_contents(dir.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inner"));
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(ReplaceFile, ACopyTakesThePlaceOfAFileOrFillsAnEmptyOne) {
  test::TempDir dir;
  const fs::path from = dir.path() / "from";
  ASSERT_TRUE(write_file(from, "the new program"));
  ASSERT_TRUE(replace_with_copy(from, dir.path() / "fresh"));
  EXPECT_EQ(read_file(dir.path() / "fresh"), "the new program");
  ASSERT_TRUE(write_file(dir.path() / "old", "the old program"));
  ASSERT_TRUE(replace_with_copy(from, dir.path() / "old"));
  EXPECT_EQ(read_file(dir.path() / "old"), "the new program");
  EXPECT_EQ(read_file(from), "the new program");
  EXPECT_EQ(entries_in(dir.path()), 3u);

  EXPECT_FALSE(replace_with_copy(dir.path() / "missing", dir.path() / "old"));
  EXPECT_EQ(read_file(dir.path() / "old"), "the new program");
  EXPECT_EQ(entries_in(dir.path()), 3u);
}

TEST(AppendFile, CreatesThenAddsAndFailsWithoutItsFolder) {
  test::TempDir dir;
  const fs::path log = dir.path() / "wrapper.log";
  ASSERT_TRUE(append_file(log, "one\n"));
  ASSERT_TRUE(append_file(log, std::string("two\0\n", 5)));
  EXPECT_EQ(read_file(log).value(), std::string("one\ntwo\0\n", 9));
  EXPECT_FALSE(append_file(dir.path() / "missing" / "x.log", "lost"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SameContents, ByteForByte) {
  test::TempDir dir;
  const std::string big(200 * 1024, 'b');
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"equal", "abc", "abc", true},
      {"both empty", "", "", true},
      {"one byte differs", "abc", "abd", false},
      {"lengths differ", "abc", "abcd", false},
      {"equal and larger than a block", big, big, true},
      {"differing in the last block", big, big.substr(0, big.size() - 1) + "c", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(dir.path() / "a", c.a));
    ASSERT_TRUE(write_file(dir.path() / "b", c.b));
    EXPECT_EQ(same_contents(dir.path() / "a", dir.path() / "b"), c.same) << c.what;
  }
  EXPECT_FALSE(same_contents(dir.path() / "a", dir.path() / "missing"));
  EXPECT_FALSE(same_contents(dir.path() / "missing", dir.path() / "missing"));
}

// A read takes at most its cap: a file or stream one byte over is refused
// whole, as damaged, and nothing of it is kept.
TEST(ReadCap, AFileOrStreamOverItsCapIsRefused) {
  test::TempDir dir;
  const fs::path file = dir.path() / "record";
  const std::string text(100000, 'r');
  ASSERT_TRUE(write_file(file, text));
  EXPECT_EQ(read_file(file, text.size()), text);
  const auto over = read_file(file, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FileFault::over_cap);
  EXPECT_TRUE(is_file_fault(over.error()));
  EXPECT_EQ(over.error().message(), "File larger than its size cap");
  EXPECT_EQ(read_file(file, 0).error(), FileFault::over_cap);
  ASSERT_TRUE(write_file(file, ""));
  EXPECT_EQ(read_file(file, 0), "");

  ASSERT_TRUE(write_file(file, text));
  for (const std::size_t cap : {text.size() - 1, text.size()}) {
    std::FILE* f = fopen_path(file, "rb");
    ASSERT_NE(f, nullptr);
    const auto got = read_all(f, cap);
    std::fclose(f);
    EXPECT_EQ(got.has_value(), cap == text.size()) << cap;
  }
  // Not-found and the like stay the system's errors, not faults of a file.
  const auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_file_fault(missing.error()));
  // A folder where a file should be is refused as no regular file.
  EXPECT_EQ(read_file(dir.path()).error(), FileFault::not_regular);
  EXPECT_EQ(write_file(dir.path(), "x").error(), FileFault::not_regular);
}

// Lines appended to a file whose last line has no line feed start on a line
// of their own; nothing is added anywhere else.
TEST(AppendLines, NeverRunOnFromAnOpenLastLine) {
  test::TempDir dir;
  const fs::path file = dir.path() / "session.env";
  struct Case {
    std::optional<std::string> before;  ///< none: no file
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "export V=1\n"},
      {"", "export V=1\n"},
      {"export A=1", "export A=1\nexport V=1\n"},
      {"export A=1\n", "export A=1\nexport V=1\n"},
      {"export A=1\r\n", "export A=1\r\nexport V=1\n"},
      {"\n", "\nexport V=1\n"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.before) {
      ASSERT_TRUE(write_file(file, *c.before));
    }
    ASSERT_TRUE(append_lines(file, "export V=1\n"));
    EXPECT_EQ(read_file(file), c.after) << c.before.value_or("<none>");
  }
  EXPECT_FALSE(append_lines(dir.path() / "missing" / "x", "lost\n"));
}

// A stream read to its end gives every byte, across the reader's chunks,
// NULs and line ends unaltered.
TEST(ReadAll, GivesTheWholeStream) {
  test::TempDir dir;
  const auto path = dir.path() / "input";
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 256);
  for (const std::string& text : {std::string(), std::string("a\0b\r\n", 5), big}) {
    ASSERT_TRUE(write_file(path, text));
    std::FILE* f = fopen_path(path, "rb");
    ASSERT_NE(f, nullptr);
    const auto got = read_all(f);
    std::fclose(f);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, text);
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  test::TempDir home;
  const fs::path dir = home.path() / "d";
  fs::create_directories(dir);
  const fs::path cursor = dir / "cursor";
  ASSERT_TRUE(atomic_write_string(cursor, "123"));
  ASSERT_TRUE(atomic_write_string(cursor, "456"));
  EXPECT_EQ(read_file(cursor).value(), "456");
  EXPECT_EQ(entry_names(dir), std::vector<std::string>{"cursor"});
  EXPECT_FALSE(atomic_write_string(home.path() / "missing-dir" / "cursor", "1"));

  // A rename that cannot happen (a directory where the file belongs) fails
  // and takes its temporary file with it.
  fs::create_directories(dir / "taken" / "x");
  EXPECT_FALSE(atomic_write_string(dir / "taken", "1"));
  EXPECT_EQ(entry_names(dir), (std::vector<std::string>{"cursor", "taken"}));
}

// A text of the atomic_writer helper: "<tag> <round> <size>\n" and <size>
// copies of its letter. Returns the tag and round of a whole text, nothing
// for any other.
std::optional<std::pair<int, int>> whole_text(const std::string& text) {
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  int tag = -1, round = -1;
  size_t size = 0;
  if (std::sscanf(text.substr(0, lf).c_str(), "%d %d %zu", &tag, &round, &size) != 3) {
    return std::nullopt;
  }
  const char letter = static_cast<char>('a' + (tag * 3 + round) % 26);
  if (text.size() != lf + 1 + size || text.find_first_not_of(letter, lf + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::pair{tag, round};
}

// Two processes replace one file at the same time, over and over, while a
// reader watches it: every read is one writer's whole text, each writer's
// texts appear in its own order, and the last completed text stands alone.
TEST(AtomicWrite, ConcurrentWritersNeverMixTheirTexts) {
  constexpr int kRounds = 1500;
  test::TempDir home;
  const fs::path dir = home.path() / "target";
  fs::create_directories(dir);
  const fs::path file = dir / "cursor";
  int reads = 0, torn = 0;
  std::map<int, int> last_seen;
  bool order_kept = true;
  const auto status = test::run_together(
      test::bin_path("atomic_writer"), home.path() / "go", 2,
      [&](int w) {
        return std::vector<std::string>{"text", to_utf8(file), std::to_string(w),
                                        std::to_string(kRounds)};
      },
      [&](const std::atomic<bool>& done) {
        while (!done) {
          const auto text = read_file(file);
          if (!text) continue;  // before the first rename
          ++reads;
          const auto which = whole_text(*text);
          if (!which) {
            ++torn;
            continue;
          }
          auto [it, fresh] = last_seen.try_emplace(which->first, which->second);
          if (!fresh) {
            order_kept = order_kept && which->second >= it->second;
            it->second = which->second;
          }
        }
      });
  EXPECT_EQ(status, (std::vector<int>{0, 0}));
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(order_kept);
  const auto last = whole_text(read_file(file).value_or(""));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, kRounds - 1);
  EXPECT_EQ(entry_names(dir), std::vector<std::string>{"cursor"});
}

}  // namespace
}  // namespace vurn::util
