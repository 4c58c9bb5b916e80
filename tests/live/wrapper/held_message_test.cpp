// The keep-until-answered rule on its own: what waits in the Psyche's spool
// while a message is worked on, the retries and their pauses, the give-up
// with its notice to the Self, and the memory fallback when the spool cannot
// keep a message.
#include "live/wrapper/held_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live/wrapper/wrapper_log_texts.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeptMessage : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    WrapperConfig config;
    config.self_id = "t";
    config.log_path = home() / "wrapper.log";
    config.retry_delay = 5ms;
    context_.emplace(std::move(config));
    held_.emplace(*context_);
  }

  static std::vector<common::SpooledMessage> waiting(const std::string& id) {
    return common::peek_all(id, common::vurnery_dir().value())
        .value_or(std::vector<common::SpooledMessage>{});
  }
  /// What the next inner poll does with a waiting row: hands it over.
  static void poll_takes_all() {
    std::vector<std::int64_t> ids;
    for (const auto& row : waiting("t-psyche")) ids.push_back(row.id);
    ASSERT_TRUE(common::mark_delivered("t-psyche", ids, common::vurnery_dir().value()));
  }
  /// The Psyche's spool stops taking rows: a folder stands where the
  /// database would be.
  static void break_spool() {
    const fs::path dir = common::perch_dir("t-psyche").value();
    std::error_code ec;
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"})
      fs::remove(dir / name, ec);
    fs::create_directories(dir / "spool.db");
  }
  std::string log() const { return util::read_file(home() / "wrapper.log").value_or(""); }

  const std::string message_ = "<EVENT type=\"msg\" from=\"peer\">look at this<br>and this</EVENT>";
  std::optional<WrapperContext> context_;
  std::optional<HeldMessage> held_;
};

TEST_F(KeptMessage, AMessageWaitsInTheSpoolUntilItIsDoneWith) {
  // Answered, released after a sign-off or a control message: either way
  // the row is marked delivered and nothing is left waiting.
  for (const bool answered : {true, false}) {
    ASSERT_TRUE(held_->hold(message_ + "\n"));
    EXPECT_TRUE(held_->in_spool());
    const auto rows = waiting("t-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "") << "printed again unchanged by the next poll";
    EXPECT_EQ(rows[0].body, message_) << "as the poll printed it, trimmed";

    if (answered) held_->answered();
    else held_->release();
    EXPECT_FALSE(held_->in_spool());
    EXPECT_TRUE(waiting("t-psyche").empty()) << answered;
  }
  EXPECT_FALSE(held_->carrying());
}

TEST_F(KeptMessage, FailedTurnsLeaveItWaitingWithLongerPausesThenGiveItUp) {
  const std::vector<std::chrono::milliseconds> pauses = {5ms, 20ms};
  for (const auto pause : pauses) {
    ASSERT_TRUE(held_->hold(message_));
    EXPECT_EQ(held_->failed(), std::optional(pause));
    EXPECT_FALSE(held_->in_spool());
    ASSERT_EQ(waiting("t-psyche").size(), 1u) << "left for the next poll";
    poll_takes_all();
  }
  EXPECT_NE(log().find(logtext::STAYS_IN_SPOOL + std::string(" (failed 2/3); next try in 20 ms")),
            std::string::npos)
      << log();

  // The same text with a line break after it, as a poll prints it: the third failure.
  ASSERT_TRUE(held_->hold(message_ + "\n"));
  EXPECT_EQ(held_->failed(), std::nullopt) << "given up";
  EXPECT_TRUE(waiting("t-psyche").empty()) << "marked delivered";
  const auto for_self = waiting("t");
  ASSERT_EQ(for_self.size(), 1u);
  EXPECT_EQ(for_self[0].from_id, "t-psyche");
  EXPECT_EQ(for_self[0].body,
            "The Psyche t-psyche gave up a message from peer after 3 failed turns; its first "
            "line: look at this");
  EXPECT_NE(log().find(logtext::GAVE_UP + std::string("3 failed turns")), std::string::npos);
  EXPECT_EQ(log().find("look at"), std::string::npos) << "no body in the log";

  // Given up, its count starts again; an answer forgets the count too.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(held_->hold(message_));
    EXPECT_EQ(held_->failed(), std::optional(5ms)) << round;
    poll_takes_all();
    ASSERT_TRUE(held_->hold(message_));
    held_->answered();
  }
}

TEST_F(KeptMessage, AMessageTheSpoolCannotKeepIsCarriedInMemory) {
  break_spool();
  EXPECT_FALSE(held_->hold(message_));
  EXPECT_FALSE(held_->in_spool());
  EXPECT_EQ(held_->failed(), std::optional(5ms));
  EXPECT_NE(log().find(logtext::STAYS_IN_MEMORY), std::string::npos) << log();
  ASSERT_TRUE(held_->carrying());
  EXPECT_EQ(held_->take_carried(), std::optional(message_));
  EXPECT_FALSE(held_->carrying());
  EXPECT_EQ(held_->take_carried(), std::nullopt);

  // Fed again and failed again: still counted, carried once more. A stop
  // while the spool still cannot keep it loses it, and says so.
  EXPECT_FALSE(held_->hold(message_));
  EXPECT_EQ(held_->failed(), std::optional(20ms));
  held_->keep_at_stop();
  EXPECT_NE(log().find("is lost with this stop (body_len=" + std::to_string(message_.size())),
            std::string::npos)
      << log();

  // Once the spool takes rows again, a stop leaves it there for the next wrapper.
  fs::remove(common::perch_dir("t-psyche").value() / "spool.db");
  held_->keep_at_stop();
  const auto rows = waiting("t-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, message_);
}

TEST_F(KeptMessage, AMessageFedAgainFromMemoryIsKeptAtAStopOnceTheSpoolWorks) {
  break_spool();
  EXPECT_FALSE(held_->hold(message_));
  ASSERT_TRUE(held_->failed());
  const auto carried = held_->take_carried();
  ASSERT_EQ(carried, std::optional(message_));
  // Fed again while the spool still cannot keep it: only the turn has it.
  EXPECT_FALSE(held_->hold(*carried));
  EXPECT_FALSE(held_->carrying());

  held_->keep_at_stop();
  EXPECT_NE(log().find(logtext::LOST_AT_STOP + std::to_string(message_.size())), std::string::npos)
      << log();
  fs::remove(common::perch_dir("t-psyche").value() / "spool.db");
  held_->keep_at_stop();
  EXPECT_NE(log().find(logtext::KEPT_AT_STOP + std::to_string(message_.size())), std::string::npos)
      << log();
  // Kept once: a second end puts no second row there.
  held_->keep_at_stop();
  const auto rows = waiting("t-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, message_);
}

}  // namespace
}  // namespace vurn::live::wrapper
