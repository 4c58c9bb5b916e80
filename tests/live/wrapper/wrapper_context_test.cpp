// What every part of a wrapper shares: where its log goes, the Psyche perch
// it serves, and the stop request that cuts its pauses and children short.
#include "live/wrapper/wrapper_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only self_id is set, so every other setting keeps its default.
class SharedContext : public test::TempHomeTest {
 protected:
  static WrapperConfig config_for(const std::string& self_id) {
    WrapperConfig config;
    config.self_id = self_id;
    return config;
  }
};

TEST_F(SharedContext, TheLogGoesToThePsychePerchUnlessOneIsNamed) {
  const WrapperContext plain(config_for("t"));
  // The Psyche id is the Self id with "-psyche" appended.
  EXPECT_EQ(plain.psyche_id(), "t-psyche");
  fs::create_directories(common::perch_dir("t-psyche").value());
  // The newline is written as a space, so each entry stays on one line after a prefix that ends in
  // "] ".
  plain.log("first\nline");
  const auto written = util::read_file(common::perch_dir("t-psyche").value() / "wrapper.log");
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->ends_with("] first line\n")) << *written;

  WrapperConfig named = config_for("t");
  named.log_path = home() / "elsewhere.log";
  const WrapperContext elsewhere(named);
  elsewhere.log("second");
  EXPECT_TRUE(util::read_file(home() / "elsewhere.log").value_or("").ends_with("] second\n"));
  // A named log_path replaces the perch log entirely instead of adding to it.
  EXPECT_EQ(util::read_file(common::perch_dir("t-psyche").value() / "wrapper.log"), written)
      << "nothing more in the perch's log";
}

TEST_F(SharedContext, AStopRequestEndsPausesAndAsksChildrenToEnd) {
  std::atomic<bool> stop{false};
  WrapperConfig config = config_for("t");
  // The predicate is asked each time rather than read once, so changing the atomic later is seen
  // by the same context.
  config.stop_requested = [&] { return stop.load(); };
  const WrapperContext context(config);
  EXPECT_FALSE(context.stop_asked());
  // pause returns true when it runs its full length and false when a stop cuts it short. Even a
  // zero-length pause reports false once a stop is asked.
  EXPECT_TRUE(context.pause(10ms));
  EXPECT_FALSE(context.stop_watch().stop());

  stop = true;
  EXPECT_TRUE(context.stop_asked());
  EXPECT_FALSE(context.pause(1h)) << "cut short at once";
  EXPECT_FALSE(context.pause(0ms));
  // stop_watch carries the same request to children, so they are asked to end too.
  EXPECT_TRUE(context.stop_watch().stop());

  // Without a stop request the wrapper never stops on its own.
  const WrapperContext never(config_for("t"));
  EXPECT_FALSE(never.stop_asked());
  // Without a predicate, a stop is never asked and every pause completes.
  EXPECT_TRUE(never.pause(0ms));
}

TEST_F(SharedContext, ThePsycheIsReadyWhileItsReadyFileIsThere) {
  const WrapperContext context(config_for("t"));
  // Readiness is read from the file on every call, so creating or removing the file shows at once.
  EXPECT_FALSE(context.psyche_ready());
  fs::create_directories(common::perch_dir("t-psyche").value());
  ASSERT_TRUE(util::touch_file(common::ready_file("t-psyche").value()));
  EXPECT_TRUE(context.psyche_ready());
  fs::remove(common::ready_file("t-psyche").value());
  EXPECT_FALSE(context.psyche_ready());
}

}  // namespace
}  // namespace vurn::live::wrapper
