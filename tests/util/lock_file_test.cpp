/*
 * Tests util::LockFile::acquire. A second acquire of a held lock fails with timed_out once its
 * wait runs out. Releasing the lock, either by leaving scope or by the holder process dying, lets
 * the next acquire through. A lock path inside a missing folder fails with some other error
 * instead of waiting. In the killed-holder test a helper process holds the lock and signals that
 * it is ready by creating a file.
 */
#include "util/lock_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms for up to 60 seconds; false means the helper never created the file.
bool wait_for_file(const std::filesystem::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!util::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LockFile, OneHolderAtATimeAndAReleaseLetsTheNextIn) {
  test::TempDir dir;
  const auto path = dir.path() / "a.lock";
  {
    auto first = util::LockFile::acquire(path, 1s);
    ASSERT_TRUE(first) << first.error().message();
    // first still holds the lock in this same process, so this call must wait out its 100 ms and
    // then fail.
    const auto second = util::LockFile::acquire(path, 100ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::make_error_code(std::errc::timed_out));
  }
  EXPECT_TRUE(util::LockFile::acquire(path, 1s));
  EXPECT_TRUE(util::exists(path));  // the file stays for the next holder
}

TEST(LockFile, AHolderThatIsKilledBlocksNobody) {
  test::TempDir dir;
  const auto path = dir.path() / "held.lock";
  const auto ready = dir.path() / "ready";
  auto holder = test::TestChild::start(test::bin_path("lock_holder"),
                                       {path.string(), ready.string()});
  ASSERT_TRUE(holder);
  // The test relies on `ready` appearing only after the helper holds the lock; otherwise the
  // failed acquire below could race the helper's start.
  ASSERT_TRUE(wait_for_file(ready));
  EXPECT_FALSE(util::LockFile::acquire(path, 200ms));
  holder.reset();  // killed and reaped
  // The 30 s limit leaves room for the time between the kill and the lock becoming free, with no
  // explicit release by anyone.
  EXPECT_TRUE(util::LockFile::acquire(path, 30s));
}

TEST(LockFile, AFolderThatDoesNotExistIsAnErrorNotAWait) {
  test::TempDir dir;
  const auto r = util::LockFile::acquire(dir.path() / "missing" / "x.lock", 10s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), std::make_error_code(std::errc::timed_out));
}

}  // namespace
}  // namespace vurn
