// A stream poll stopped by a signal cleans up like one that ends by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/registry.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "vurn/send.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

class PollSignals : public test::TempHomeTest {};

TEST_F(PollSignals, InterruptAndTerminateReleaseThePerch) {
  for (const int sig : {SIGINT, SIGTERM}) {
    auto poll = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "alpha"});
    ASSERT_TRUE(poll);
    const auto root = common::vurnery_dir();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (common::lookup_pid("alpha", root) != poll->pid()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
    deliver_body("alpha", "bob", "hi");
    EXPECT_EQ(poll->read_line(20s), R"(<EVENT type="msg" from="bob">hi</EVENT>)");
    ::kill(static_cast<pid_t>(poll->pid()), sig);
    EXPECT_EQ(poll->wait(), 0) << sig;
    EXPECT_EQ(poll->err_text(), "");
    EXPECT_FALSE(common::lookup_address("alpha", root)) << sig;
    const auto info = common::read_info(common::perch_dir("alpha"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, common::PidValue::text("BUSY")) << sig;
  }
}

}  // namespace
}  // namespace vurn
