#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>

#include "msg/registry.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/net.h"
#include "util/process.h"
#include "vurn/send.h"

namespace vurn {
namespace {

using Road = DeliveryOutcome::Road;

// POSIX only: under Wine a connection reset by a closing listener can read
// as an orderly end (the pending error is taken by the emulated poll), so
// there the sender cannot tell the two apart.
class DeliveryPosix : public test::TempHomeTest {
 protected:
  std::filesystem::path root() const { return common::vurnery_dir().value(); }
};

TEST_F(DeliveryPosix, AFrameLeftInTheBacklogOfAListenerThatClosesIsSpooled) {
  // The listener took its backlog and closed a moment before this frame's
  // connection arrived: the frame was written but never read. The sender
  // must not be told it was delivered.
  auto raw = util::bind_loopback_listener().value();
  ASSERT_TRUE(common::register_agent("late", util::local_address(raw).value(), root()));
  auto db = common::registry_open(root()).value();
  ASSERT_TRUE(db.execute("UPDATE agents SET pid = ?1 WHERE id = ?2",
                         {static_cast<std::int64_t>(util::current_pid()), std::string("late")}));
  auto sent =
      std::async(std::launch::async, [] { return deliver_body("late", "alice", "late one"); });
  ASSERT_TRUE(util::wait_readable(raw, 10000)) << "the connection never reached the backlog";
  raw.close();
  EXPECT_EQ(sent.get().road, Road::spooled);
  const auto rows = common::peek_all("late", root()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "late one");
  EXPECT_EQ(rows[0].from_id, "alice");
}

}  // namespace
}  // namespace vurn
