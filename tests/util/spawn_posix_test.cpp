/*
 * Runs the spawn_child helper through spawn_capture_no_inherit and spawn_detached_no_inherit on
 * POSIX systems. The helper's first argument picks what it does. It reports on its standard output
 * or, when detached, through files in a temporary folder. Descriptor leaks are checked by counting
 * open descriptors before and after. A pipe opened without close-on-exec must also stay out of the
 * child.
 */
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/os_probe.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/spawn.h"

#include <chrono>

namespace vurn::util {
namespace {

namespace fs = std::filesystem;

fs::path child() { return test::bin_path("spawn_child"); }

// A child killed by signal 11 reads as 128 + 11 = 139.
TEST(SpawnCapturePosix, ExitStatusIsEightBitsAndASignalReadsAsAShellReportsIt) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t code;
  } cases[] = {
      {{"exit", "3"}, 3},
      {{"exit", "259"}, 3},  // only the low eight bits of a status survive
      {{"crash"}, 128 + 11},
  };
  for (const auto& c : cases) {
    const auto r = spawn_capture_no_inherit(child(), c.args, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.args[0];
  }
}

TEST(SpawnCapturePosix, MissingExecutableFailsAndLeavesNoDescriptorOpen) {
  const int before = test::open_handle_count();
  // An absolute path that does not exist and a bare name found nowhere on PATH both fail with the
  // same message.
  for (const char* exe : {"/nonexistent/vurn", "vurn-no-such-program-anywhere"}) {
    const auto r = spawn_capture_no_inherit(exe, {"poll"}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "posix_spawn failed");
  }
  EXPECT_EQ(test::open_handle_count(), before);
}

TEST(SpawnCapturePosix, ChildGetsOnlyItsThreeStreamsAndItsOwnSession) {
  const test::LeakyPipe pipe = test::make_leaky_pipe();  // no close-on-exec
  // The child reports how many descriptors it holds beyond its three standard streams, so the
  // leaky pipe must not be among them.
  const auto fds = spawn_capture_no_inherit(child(), {"extra-fds"}, {});
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(fds->stdout_bytes, "0");
  // The child answers yes when it runs in a session of its own.
  const auto session = spawn_capture_no_inherit(child(), {"session"}, {});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->stdout_bytes, "yes");
  test::close_handle(pipe.read);
  test::close_handle(pipe.write);
}

TEST(SpawnCapturePosix, APairListIsTheWholeEnvironment) {
  // Given a pair list, the child's whole environment is that one pair, with not even PATH added.
  const auto r = spawn_capture_no_inherit(child(), {"env"}, {{"VURN_ONLY", "1"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "VURN_ONLY=1\n");
}

TEST(SpawnCapturePosix, BareNameIsLookedUpOnPath) {
  test::EnvGuard env;
  env.set("PATH", test::bin_dir().string());
  // PATH holds only the test binaries' folder, so finding spawn_child proves the lookup went
  // through PATH; the empty third argument leaves standard error empty.
  const auto r = spawn_capture_no_inherit("spawn_child", {"write", "found", ""}, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_bytes, "found");
}

TEST(SpawnDetachedPosix, MissingExecutableIsAnErrorAndLeavesNoDescriptorOpen) {
  const int before = test::open_handle_count();
  const auto r = spawn_detached_no_inherit("/nonexistent/vurn", {}, {});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(test::open_handle_count(), before);
}

TEST(SpawnDetachedPosix, ChildHoldsNoDescriptorAboveTheNullStreams) {
  test::TempDir dir;
  const test::LeakyPipe pipe = test::make_leaky_pipe();
  (void)util::touch_file(dir.path() / "go");
  // The go file exists before the spawn, so the detached child does its work without waiting and
  // ends by creating done.
  const auto pid = spawn_detached_no_inherit(child(), {"detached", dir.path().string()}, {});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  (void)test::eventually(std::chrono::seconds(60), [&] { return fs::exists(dir.path() / "done"); });
  const std::string report = util::read_file(dir.path() / "child").value_or("");
  EXPECT_NE(report.find("extra=0\n"), std::string::npos) << report;
  test::close_handle(pipe.read);
  test::close_handle(pipe.write);
}

}  // namespace
}  // namespace vurn::util
