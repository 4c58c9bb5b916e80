// The delivery promise on a full disk: the data home on a small tmpfs that
// fills up while a stream poll takes frames from eight senders and is then
// stopped. Mounting needs the right to (root in a container that allows
// it); elsewhere the test is skipped and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/poll_fixtures.h"
#include "support/eventually.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/path.h"

namespace vurn {
namespace {

using namespace poll_test;

class FullDiskLoad : public PromiseLoad {
 protected:
  void SetUp() override {
    PromiseLoad::SetUp();
    if (::mount("tmpfs", mount_.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    env.set("VORQ_HOME", util::to_utf8(mount_.path() / "home"));
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.path().c_str(), MNT_DETACH);
    PromiseLoad::TearDown();
  }
  /// Writes a file until the disk is full.
  void fill() {
    std::ofstream out(mount_.path() / "filler", std::ios::binary);
    const std::string chunk(64 * 1024, 'f');
    while (out.write(chunk.data(), chunk.size())) {
    }
    // The last partial blocks: byte by byte.
    out.clear();
    while (out.put('f') && out.flush()) {
    }
  }
  void free_space() { fs::remove(mount_.path() / "filler"); }

 private:
  test::TempDir mount_;
  bool mounted_ = false;
};

TEST_F(FullDiskLoad, AStreamPollStoppedOnAFullDiskLosesNothingItsSendersWereToldWasKept) {
  // Enough that the senders are still at it when the poll stops.
  per_sender = 400;
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  start_senders();
  // The stream's first batch comes at once; the rest it paces, and the
  // senders spool meanwhile. The disk fills while they are still at it,
  // with rows waiting that the stream has yet to show.
  read_until(*poll, kSenders, kLineLimit);
  ASSERT_TRUE(test::eventually(kLineLimit, [&] {
    return common::pending_count("load", root()).value_or(0) >=
           static_cast<std::int64_t>(total() / 8);
  })) << "the senders spooled too little";
  fill();
  // It keeps taking frames from senders that confirm them; those it cannot
  // take go to a spool that refuses them, and their senders are told so.
  read_until(*poll, total() / 2, 1s);
  const auto stop = test::run_process(bin_path("vurn"), {"stop", "load"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(poll->wait(), 0);
  take(poll->read_lines_until_quiet(0ms));
  EXPECT_EQ(poll->err_text().find("could not be kept"), std::string::npos) << poll->err_text();
  wait_senders();
  // With room again, a poll shows what did reach the spool.
  free_space();
  const auto rest = test::run_process(bin_path("vurn"), {"poll", "load", "--pulse-interval", "0"});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = rest.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(rest.out.substr(at, end - at));
  take(lines);
  const auto counts = expect_kept("load");
  std::printf("[ full disk ] %zu delivered, %zu spooled, %zu told the spool refused\n",
              counts.count("listener") ? counts.at("listener") : 0,
              counts.count("spooled") ? counts.at("spooled") : 0,
              counts.count("failed") ? counts.at("failed") : 0);
  EXPECT_GT(counts.count("failed") ? counts.at("failed") : 0, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace vurn
