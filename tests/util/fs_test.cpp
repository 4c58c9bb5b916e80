#include "util/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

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

}  // namespace
}  // namespace vurn::util
