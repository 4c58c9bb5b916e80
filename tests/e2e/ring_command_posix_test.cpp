// An interrupted or terminated `ring` releases the perch it listened on and says where
// its message went.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

class RingSignals : public test::TempHomeTest {};

TEST_F(RingSignals, EveryStopRequestReleasesThePerch) {
  const auto root = common::vurnery_dir().value();
  std::filesystem::create_directories(common::perch_dir("alice").value());
  ASSERT_TRUE(common::write_info(
      common::perch_dir("alice").value(),
      common::InfoJson::make("alice", "listen", 1, "sid", common::PerchState::Listener,
                             std::nullopt, std::nullopt)));
  int n = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // Standard input is the null device: the message is the empty text.
    auto ring = test::StreamingChild::start(test::bin_path("vurn"), {"ring", "bob", "alice"});
    ASSERT_TRUE(ring);
    // bob has no listener, so the message is in its spool once ring waits.
    ASSERT_TRUE(test::eventually(30s, [&] {
      return common::lookup_pid("alice", root) == ring->pid() &&
             common::pending_count("bob", root).value_or(0) != n;
    })) << ring->err_text();
    ++n;
    const auto sent = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(ring->pid()), sig);
    EXPECT_EQ(ring->wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(ring->err_text(),
              "vurn: ring: interrupted before an answer came; the message waits in bob's spool "
              "(no listener); a late answer waits for `vurn poll alice`\n");
    EXPECT_FALSE(common::lookup_address("alice", root));
    EXPECT_EQ(common::read_info(common::perch_dir("alice").value())->pid,
              common::PidValue::text("BUSY"));
  }
}

}  // namespace
}  // namespace vurn
