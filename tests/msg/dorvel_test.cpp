/*
 * Tests frame_message and Dorvel::make. frame_message puts a sentinel header line naming the
 * sender before the text and leaves the text unchanged. Dorvel::make looks for dorvel.exe in the
 * bin directory under home(). The fixture tests run under TempHomeTest, so home() is a temporary
 * directory. A missing executable yields a not_found error that names the expected path.
 */
#include "msg/dorvel.h"

#include <gtest/gtest.h>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {
namespace {

using test::TempHomeTest;

TEST(FrameMessage, SentinelHeaderThenTheTextUnchanged) {
  struct Case {
    const char* sender;
    const char* text;
    const char* frame;
  } cases[] = {
      {"x", "hello world", "--- [INCOMING] message from x ---\nhello world"},
      // No escaping, no trailing line feed added, embedded lines kept.
      {"a-b", "<EVENT>&\"\nsecond\n", "--- [INCOMING] message from a-b ---\n<EVENT>&\"\nsecond\n"},
      {"", "", "--- [INCOMING] message from  ---\n"},
  };
  for (const auto& c : cases) {
    const std::string frame = frame_message(c.sender, c.text);
    EXPECT_EQ(frame, c.frame) << c.sender;
    // Each frame starts with INCOMING_SENTINEL, even when the sender and text are empty.
    EXPECT_TRUE(frame.starts_with(INCOMING_SENTINEL));
  }
}

TEST_F(TempHomeTest, DorvelMissingIsNotFoundAndCreatesBinDir) {
  const auto made = Dorvel::make();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, ErrorKind::not_found);
  const fs::path expected = home() / "bin" / "dorvel.exe";
  EXPECT_EQ(made.error().message, "dorvel.exe not found at " + util::to_utf8(expected));
  // The bin directory is created even when make fails.
  EXPECT_TRUE(fs::is_directory(home() / "bin"));
}

TEST_F(TempHomeTest, DorvelPresentYieldsItsPath) {
  const fs::path exe = bin_dir().value() / "dorvel.exe";
  // Any file at the path is accepted; it need not be executable.
  ASSERT_TRUE(util::write_file(exe, "not a program").has_value());
  const auto made = Dorvel::make();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->exe, exe);
}

}  // namespace
}  // namespace vurn::common
