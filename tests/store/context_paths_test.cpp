/*
 * Pins the on-disk names of the context store. Each getter returns a path under
 * home()/psyches/tracked, creating that directory but not the file, and each name helper gives the
 * bare file name. Further cases check which names count as echo-input excerpts, and that a getter
 * whose store directory cannot be created returns an error instead of a path.
 */
#include "store/context_paths.h"

#include <gtest/gtest.h>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

// The store's names are shared with other versions of the program: each is
// pinned here as it lies on disk.
TEST_F(TempHomeTest, TheContextStoreNamesItsFilesAfterTheAgent) {
  const fs::path store = home() / "psyches" / "tracked";
  struct Case {
    const char* what;
    PathResult path;
    const char* name;
  } cases[] = {
      {"context", context_file("alpha"), "alpha.md"},
      {"memory format", memformat_file("alpha"), "alpha-memformat.xml"},
      {"log", context_log_file("alpha"), "alpha.log"},
      {"lock", context_lock_file("alpha"), "alpha.lock"},
      {"excerpt", echo_input_path(1713600000), "echo-input-1713600000.jsonl"},
  };
  // Every getter has already run when the array is built, so the store directory exists before the
  // loop checks any path.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.path) << c.what;
    EXPECT_EQ(*c.path, store / c.name) << c.what;
    EXPECT_FALSE(fs::exists(*c.path)) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_EQ(context_name("alpha"), "alpha.md");
  EXPECT_EQ(memformat_name("alpha"), "alpha-memformat.xml");
  EXPECT_EQ(context_log_name("alpha"), "alpha.log");
  EXPECT_EQ(versioning_lock_path(store), store / ".versioning.lock");
}

TEST(ContextPaths, OnlyExcerptNamesCountAsExcerpts) {
  struct Case {
    const char* name;
    bool excerpt;
  } cases[] = {
      {"echo-input-1713600000.jsonl", true}, {"echo-input-1713600000.jsonl.tmp", false},
      {"echo-input-1713600000.json", false}, {"alpha.md", false},
      {"xecho-input-1.jsonl", false},        {"", false},
  };
  // A name counts only with the echo-input- prefix at the very start and .jsonl at the very end,
  // so a .tmp suffix, a .json ending, a leading extra character or an empty name all fail.
  for (const Case& c : cases) EXPECT_EQ(is_echo_input_name(c.name), c.excerpt) << c.name;
}

TEST_F(TempHomeTest, AStoreThatCannotBeMadeIsTheGettersError) {
  // A regular file named psyches blocks creating psyches/tracked, so every getter must fail with
  // the directory-creation message.
  ASSERT_TRUE(util::write_file(home() / "psyches", "a file where the store's parent belongs"));
  for (const auto& path : {context_file("a"), memformat_file("a"), context_log_file("a"),
                           context_lock_file("a"), echo_input_path(1)}) {
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message.starts_with("Failed to create psyche directory: "))
        << path.error().message;
  }
}

}  // namespace
}  // namespace vurn::common
