// The hand-off's two ends on their own: which record a starting wrapper
// takes over, and what a move whose successor cannot start leaves behind.
#include "live/wrapper/successor_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "live/wrapper/wrapper_log_texts.h"
#include "store/vurnery.h"
#include "store/wrapper_state.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;

// Well-formed, so the record survives any shape check when it is read back.
const char* const kSession = "12345678-1234-1234-1234-123456789012";

class SuccessorStart : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Clears any inherited marker, so a test is a cold start unless it sets one.
    env.set("VORQ_WRAPPER_HANDOFF", std::nullopt);
    // The record is written into this perch, so the perch has to exist first.
    fs::create_directories(common::perch_dir("t-psyche").value());
  }
  static fs::path record_path() {
    return common::perch_dir("t-psyche").value() / "wrapper-state.json";
  }
  static void write_record() {
    // The fields are the session, generation 4 and the last fresh launch epoch, which the first
    // test reads back. The ASSERT sits in a void helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(common::write_atomic(record_path(), {kSession, 4, 1714000000}));
  }
};

TEST_F(SuccessorStart, OnlyAWrapperStartedByAHandOffTakesTheRecordAndNoneLeavesItBehind) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool record;
    bool taken;
  };
  const Case cases[] = {
      {"started by a hand-off", "1", true, true},
      {"a cold start", std::nullopt, true, false},
      {"a marker other than 1", "0", true, false},
      {"no record", "1", false, false},
  };
  // The rows share one home and run in order. Because each row ends with the record deleted, a row
  // without a record really finds no file.
  for (const Case& c : cases) {
    env.set("VORQ_WRAPPER_HANDOFF", c.marker);
    if (c.record) {
      ASSERT_NO_FATAL_FAILURE(write_record());
    }
    const auto taken = take_handoff_record("t-psyche");
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    if (taken) {
      EXPECT_EQ(taken->session_uuid, kSession);
      EXPECT_EQ(taken->gen, 4u);
      EXPECT_EQ(taken->last_fresh_launch_epoch, 1714000000);
    }
    // A cold start or a wrong marker still removes the record, so no stale one is left for a later
    // start.
    EXPECT_FALSE(util::exists(record_path())) << c.name << ": read once, deleted either way";
  }
  // A torn record is deleted too, and counts as none.
  env.set("VORQ_WRAPPER_HANDOFF", "1");
  // This is a truncated JSON object that cannot be parsed.
  ASSERT_TRUE(util::write_file(record_path(), "{\"session_uuid\":"));
  EXPECT_FALSE(take_handoff_record("t-psyche"));
  EXPECT_FALSE(util::exists(record_path()));
}

TEST_F(SuccessorStart, ASuccessorThatCannotStartLeavesNoRecordAndIsNotTriedAgainAtOnce) {
  WrapperConfig config;
  config.self_id = "t";
  config.period = 1200;
  config.session_name = "t-psyche-0";
  config.log_path = home() / "wrapper.log";
  const WrapperContext context(config);
  // The lambda supplies the state that would be handed on to the successor.
  SuccessorHandoff handoff(context, [] { return common::WrapperHandoffState{kSession, 4, 0}; });
  EXPECT_FALSE(handoff.refused_target());

  // This path lies under a directory that is never created, so spawning the successor fails.
  const fs::path target = home() / "missing" / "vurn";
  EXPECT_FALSE(handoff.perform_wrapper_handoff(target));
  EXPECT_FALSE(util::exists(record_path())) << "nobody will read it";
  // The failed target is remembered, so the same executable is not tried again at once.
  EXPECT_EQ(handoff.refused_target(), std::optional(target));
  const std::string log = util::read_file(home() / "wrapper.log").value_or("");
  EXPECT_NE(log.find("HANDOFF wrapper: spawn_detached returned err"), std::string::npos) << log;
  EXPECT_NE(log.find(logtext::HANDOFF_REFUSING), std::string::npos) << log;
}

}  // namespace
}  // namespace vurn::live::wrapper
