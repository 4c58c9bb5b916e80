/*
 * Exercises FileLock::acquire. It waits up to its timeout and fails with timed_out while another
 * holder has the file, even one in the same process. A missing directory gives a different error,
 * threads never hold it together, and it frees up when a holding process is killed. The lock file
 * stays on disk after a release.
 */
#include "util/file_lock.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ASecondHolderWaitsUntilTheFirstReleases) {
  test::TempDir dir;
  const auto path = dir.path() / "x.lock";
  std::optional<FileLock> first;
  {
    auto got = FileLock::acquire(path, 1s);
    ASSERT_TRUE(got) << got.error().message();
    // The lock moves into an optional so reset can release it mid-test.
    first.emplace(std::move(*got));
  }
  EXPECT_TRUE(util::exists(path));
  // Held: a second open of the same file, even in this process, times out.
  const auto before = std::chrono::steady_clock::now();
  auto second = FileLock::acquire(path, 200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::timed_out);
  // An elapsed time of at least 200ms shows that acquire waited out the whole timeout instead of
  // failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  first.reset();
  EXPECT_TRUE(FileLock::acquire(path, 1s));
  // Released, the lock file stays.
  EXPECT_TRUE(util::exists(path));
}

TEST(FileLock, AMissingDirectoryIsAnErrorNotAWait) {
  test::TempDir dir;
  auto got = FileLock::acquire(dir.path() / "no" / "x.lock", 5s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), std::errc::timed_out);
}

TEST(FileLock, HoldersTakeTurnsAndNeverOverlap) {
  test::TempDir dir;
  const auto path = dir.path() / "x.lock";
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto lock = FileLock::acquire(path, 30s);
        // A failed acquire is skipped but not counted, so any failure shows up as done falling
        // short of 200.
        if (!lock) continue;
        // fetch_add returns the count before the increment. A nonzero value means another thread
        // already held the lock.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 8 threads times 25 rounds gives 200 acquisitions.
  EXPECT_EQ(done.load(), 8 * 25);
}

TEST(FileLock, AKilledHolderLeavesTheLockFree) {
  test::TempDir dir;
  const auto path = dir.path() / "x.lock";
  const auto ready = dir.path() / "ready";
  auto holder =
      test::TestChild::start(test::bin_path("lock_holder"), {to_utf8(path), to_utf8(ready)});
  ASSERT_TRUE(holder);
  // The holder creates the ready file once it has the lock, and this polls every 5ms for up to
  // 30s.
  ASSERT_TRUE(test::eventually(
      30s, [&] { return util::exists(ready); }, 5ms))
      << "the holder never took the lock";
  // While the child holds the lock, a short acquire from this process fails.
  EXPECT_FALSE(FileLock::acquire(path, 100ms));
  holder.reset();  // ends the holder at once, lock still held
  // The 10s timeout lets acquire wait for the release that follows the holder's death.
  EXPECT_TRUE(FileLock::acquire(path, 10s));
}

}  // namespace
}  // namespace vurn::util
