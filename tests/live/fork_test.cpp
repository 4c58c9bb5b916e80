// The fork's file step: its checks in their order, what it copies, and the
// command's lines.
#include "live/fork.h"

#include <gtest/gtest.h>

#include "live/live_home.h"
#include "store/context_paths.h"
#include "support/text_of.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// Fails the test at once if the file cannot be written.
class Fork : public test::LiveHome {
 protected:
  static void put(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(util::write_file(p, text));
  }
};

// The checks run in this order: source id, new id, the two ids differing, a perch record at the
// destination, and the source document existing. That is why a missing source with a taken
// destination reports COLLISION. A perch directory without info.json is not a collision.
TEST_F(Fork, ChecksComeInTheirOrderAndTouchNothing) {
  put(common::context_file("src").value(), "ctx\n");
  fs::create_directories(common::perch_dir("taken").value());
  put(common::info_file("taken").value(), "{}");
  fs::create_directories(
      common::perch_dir("dironly").value());  // a directory without a record passes

  struct Case {
    const char* src;
    const char* new_id;
    std::string error;
  };
  const std::string bad_src =
      "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64})";
  const Case cases[] = {
      {"../etc/passwd", "x", bad_src},
      {"../etc/passwd", "../escape", bad_src},  // both invalid: the source's error wins
      {"src", "../escape",
       "INVALID_NEW_ID:../escape (invalid agent_id '../escape': must match [A-Za-z0-9_-]{1,64})"},
      {"src", "src", "INVALID_FORK:src src and new_id must differ"},
      {"src", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
      {"nothing", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
      {"nothing", "fresh",
       "NO_CONTEXT:nothing (no nothing.md in psyches/tracked/ \u2014 nothing to fork)"},
  };
  for (const Case& c : cases) {
    const auto r = live::fork_files_only(c.src, c.new_id);
    ASSERT_FALSE(r) << c.src << " " << c.new_id;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused fork wrote a destination document.
  EXPECT_FALSE(util::exists(common::context_file("taken").value()));
  EXPECT_FALSE(util::exists(common::context_file("fresh").value()));
  EXPECT_TRUE(live::fork_files_only("src", "dironly"));

  // A destination that cannot be replaced (a directory of that name).
  fs::create_directories(common::context_file("blocked").value());
  const auto copy = live::fork_files_only("src", "blocked");
  ASSERT_FALSE(copy);
  EXPECT_TRUE(copy.error().starts_with(
      "COPY_FAILED:" + util::to_utf8(common::context_file("src").value()) + " -> " +
      util::to_utf8(common::context_file("blocked").value()) + " ("))
      << copy.error();
  // Even the fork to dironly that succeeded wrote no perch record, because the file step only
  // copies documents.
  EXPECT_FALSE(util::exists(common::info_file("dironly").value()));
}

// The destination's existing document is overwritten and the source is left as it was. The
// memory-format document is copied only when the source has one, and no perch directory is
// created.
TEST_F(Fork, CopiesBothDocumentsOrOnlyTheContextAndOverwrites) {
  put(common::context_file("a").value(), "# a's context\nline\n");
  put(common::memformat_file("a").value(), "<fmt/>");
  put(common::context_file("b").value(), "old b\n");
  ASSERT_TRUE(live::fork_files_only("a", "b"));
  EXPECT_EQ(test::text_of(common::context_file("b").value()), "# a's context\nline\n");
  EXPECT_EQ(test::text_of(common::memformat_file("b").value()), "<fmt/>");
  EXPECT_EQ(test::text_of(common::context_file("a").value()), "# a's context\nline\n");

  put(common::context_file("solo").value(), "s\n");
  ASSERT_TRUE(live::fork_files_only("solo", "c"));
  EXPECT_EQ(test::text_of(common::context_file("c").value()), "s\n");
  EXPECT_FALSE(util::exists(common::memformat_file("c").value()));
  EXPECT_FALSE(fs::exists(common::perch_dir("c").value()));
}

// The third argument decides whether the memory-format document is named in the line.
TEST_F(Fork, TheCommandSaysWhatItCopiedBeforeItStartsTheNewAgent) {
  EXPECT_EQ(live::fork_line("a", "b", true),
            "Forked a to b (copied b.md and b-memformat.xml); starting b");
  EXPECT_EQ(live::fork_line("a", "c", false), "Forked a to c (copied c.md); starting c");

  put(common::context_file("a").value(), "x\n");
  // From the command, a refused check goes to stderr with a newline and exit code 1. Nothing is
  // printed on stdout and no agent is started.
  const auto bad = vurn({"live", "fork", "a", "a"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_FORK:a src and new_id must differ\n");
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(fs::exists(common::perch_dir("a").value())) << "a failed copy starts nothing";
}

}  // namespace
}  // namespace vurn
