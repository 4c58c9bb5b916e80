/*
 * Tests ring_and_wait, which sends a message from a sender to a target and waits up to a timeout
 * for the first frame sent back to the sender. On timeout the error gives the wait in whole
 * seconds and says where the message went: into the target's spool when it has no listener, to its
 * listener, or back into the spool when the listener did not take it. ServedListener plays the
 * target inside a temporary home.
 */
#include "vurn/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "msg/listener.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/served_listener.h"
#include "support/test_env.h"
#include "vurn/send.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;

class Ring : public test::TempHomeTest {};

TEST_F(Ring, NoAnswerInTimeIsAClearErrorAndTheMessageStillWent) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = ring_and_wait("bob", "alice", "anyone?", 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_FALSE(r);
  // 300ms shows as "0 seconds" here and 1500ms as "1 seconds" below, so the seconds in the text
  // are whole seconds rounded down.
  EXPECT_EQ(r.error(),
            "no answer from bob within 0 seconds; the message waits in bob's spool (no listener); "
            "a late answer waits for `vurn poll alice`");
  // bob had no listener: the message waits in its spool, from alice.
  const auto rows = common::peek_all("bob", common::vurnery_dir().value());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "alice");
  EXPECT_EQ((*rows)[0].body, "anyone?");
  // alice's listener is gone again.
  EXPECT_FALSE(common::lookup_address("alice", common::vurnery_dir().value()));
}

TEST_F(Ring, NoAnswerFromAListeningTargetSaysTheMessageWasDelivered) {
  test::ServedListener bob("bob");
  const auto r = ring_and_wait("bob", "alice", "anyone?", 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "no answer from bob within 1 seconds; the message was delivered to bob's listener; "
            "a late answer waits for `vurn poll alice`");
  EXPECT_EQ(bob.next(5s), "__REPLY_TO__:alice\nanyone?\n");
  EXPECT_TRUE(common::peek_all("bob", common::vurnery_dir().value()).value().empty());
}

TEST_F(Ring, ATargetListenerThatDoesNotTakeTheMessageLeavesItInTheSpool) {
  test::ServedListener bob("bob");
  // While paused, the listener does not take the message, so it must stay in the spool.
  bob.pause();
  const auto r = ring_and_wait("bob", "alice", "anyone?", 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "no answer from bob within 1 seconds; the message waits in bob's spool (its listener "
            "did not take it); a late answer waits for `vurn poll alice`");
  bob.resume();
  // After resume nothing arrives within 1s and the row is still spooled: the message was not
  // pushed again later.
  EXPECT_EQ(bob.next(1s), std::nullopt);
  EXPECT_EQ(common::peek_all("bob", common::vurnery_dir().value()).value().size(), 1u);
}

TEST_F(Ring, TheFirstFrameToTheSenderIsTheAnswer) {
  // alice gets an info record so the release after the answer has a record to mark BUSY.
  std::filesystem::create_directories(common::perch_dir("alice").value());
  ASSERT_TRUE(common::write_info(
      common::perch_dir("alice").value(),
      common::InfoJson::make("alice", "listen", 1, "sid", common::PerchState::Listener,
                             std::nullopt, std::nullopt)));
  test::ServedListener bob("bob");
  std::thread answerer([&] {
    // The answer is sent to alice from another thread while ring_and_wait blocks waiting for it.
    if (const auto got = bob.next(20s)) deliver_body("alice", "bob", "re: " + *got);
  });
  const auto r = ring_and_wait("bob", "alice", "q", 20s);
  answerer.join();
  ASSERT_TRUE(r) << r.error();
  // The answer comes back as an EVENT element naming bob, with the body's newlines shown as <br>.
  EXPECT_EQ(*r, "<EVENT type=\"msg\" from=\"bob\">re: __REPLY_TO__:alice<br>q<br></EVENT>");
  // Released like any listener: alice's record says BUSY.
  const auto info = common::read_info(common::perch_dir("alice").value());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::PidValue::text("BUSY"));
}

}  // namespace
}  // namespace vurn
