/*
 * Tests how the wrapper decides whether its Self has ended, reads the Self's session id and builds
 * the command line for the orphan echo. The pure functions are checked first, with an injected
 * check of whether a pid is running. SelfPerch then lays down a real perch folder with a chosen
 * ready file and info record and calls the versions that read from disk. The table's order is the
 * rule: the ready file decides first, then the parent pid, and the record's own pid only when
 * there is no parent.
 */
#include "live/wrapper/orphan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn::live::wrapper {
namespace {

// A session id of the 8-4-4-4-12 hex shape, used both when writing records and as the expected
// result.
const std::string U = "12345678-1234-1234-1234-123456789012";

TEST(SelfAlive, ReadyThenParentPidThenPidDecide) {
  const std::set<std::uint32_t> running = {10, 20};
  // Stands in for a process lookup: only pids 10 and 20 count as running.
  const auto alive = [&](std::uint32_t pid) { return running.contains(pid); };
  struct Case {
    SelfLiveness facts;
    bool want;
  };
  // Fields are ready, parent pid and pid. For example, {true, 99, 10} is false because parent 99
  // is not running, even though pid 10 is.
  const std::vector<Case> cases = {
      {{false, 10, 20}, false},  // no ready file: gone whatever the record says
      {{false, std::nullopt, std::nullopt}, false},
      {{true, 10, std::nullopt}, true},
      {{true, 99, 10}, false},  // the parent decides, the listener pid is not asked
      {{true, 10, 99}, true},
      {{true, std::nullopt, 20}, true},
      {{true, std::nullopt, 99}, false},
      {{true, std::nullopt, std::nullopt}, true},  // nothing usable: alive
  };
  for (const auto& c : cases) {
    // An absent pid prints as 0 in the failure message.
    EXPECT_EQ(self_alive(c.facts, alive), c.want)
        << c.facts.ready << " " << c.facts.parent_pid.value_or(0) << " " << c.facts.pid.value_or(0);
  }
}

TEST(SessionUuidFromInfo, TakesOnlyAnIdOfTheSessionShape) {
  const auto with_id = [](const std::string& id) {
    return std::optional(common::InfoJson::make("self", "live", 1, id, common::PerchState::Listener,
                                                2, std::nullopt));
  };
  EXPECT_EQ(session_uuid_from_info(with_id(U)), U);
  // Upper-case hex is accepted and returned unchanged.
  EXPECT_EQ(session_uuid_from_info(with_id("ABCDEF12-3456-789A-BCDE-F12345678901")),
            "ABCDEF12-3456-789A-BCDE-F12345678901");
  EXPECT_FALSE(session_uuid_from_info(std::nullopt));
  EXPECT_FALSE(session_uuid_from_info(with_id("")));
  // This has the same length and dash positions as U, with dashes in place of its first two hex
  // digits, so the check looks at the characters and not only at the layout.
  EXPECT_FALSE(session_uuid_from_info(with_id("--345678-1234-1234-1234-123456789012")));
  EXPECT_FALSE(session_uuid_from_info(with_id("--forward-to-self")));
  EXPECT_FALSE(session_uuid_from_info(with_id("not a session")));
}

TEST(BuildOrphanFireArgs, ForcesAndNeverForwards) {
  EXPECT_EQ(
      build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                             "test-self-psyche"),
      (std::vector<std::string>{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc",
                                "test-self", "test-self-psyche"}));
  // Arguments go through as given, even one that looks like an option; in both calls --force sits
  // right after the command name.
  const auto odd = build_orphan_fire_args("--forward-to-self", "", "x y");
  ASSERT_EQ(odd.size(), 5u);
  EXPECT_EQ(odd[0], "_echo-commune");
  EXPECT_EQ(odd[1], "--force");
  EXPECT_EQ(odd[2], "--forward-to-self");
}

TEST(ClassifyOrphanReturn, IsTheStillGoneResult) {
  // The result is the flag passed in, for both values.
  EXPECT_TRUE(classify_orphan_return(true));
  EXPECT_FALSE(classify_orphan_return(false));
}

/// A Self perch on disk with a chosen `ready` file and record.
class SelfPerch : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Only the folder is made, so each test can leave out the ready file or the record.
    std::filesystem::create_directories(common::perch_dir("self").value());
  }
  static void ready() { ASSERT_TRUE(util::write_file(common::ready_file("self").value(), "")); }
  static void record(std::optional<std::uint32_t> parent, const std::string& session = U) {
    auto info = common::InfoJson::make("self", "live", 1, session, common::PerchState::Listener,
                                       parent, std::nullopt);
    // The record's own pid is set to text, not a number, so only the parent pid can decide
    // liveness.
    info.pid = common::PidValue::text("BUSY");
    ASSERT_TRUE(common::write_info(common::perch_dir("self").value(), info));
  }
  /// A pid no process has.
  static constexpr std::uint32_t kDeadPid = 0xFFFFFFF0u;
};

TEST_F(SelfPerch, WithoutReadyIsGoneEvenWithARunningParent) {
  // The test process is running, yet with no ready file the Self still counts as gone.
  record(util::current_pid());
  EXPECT_FALSE(is_self_alive("self"));
}

TEST_F(SelfPerch, ARunningParentKeepsItAlive) {
  ready();
  record(util::current_pid());
  EXPECT_TRUE(is_self_alive("self"));
}

TEST_F(SelfPerch, AnEndedParentMakesItAnOrphan) {
  ready();
  record(kDeadPid);
  EXPECT_FALSE(is_self_alive("self"));
}

TEST_F(SelfPerch, NoUsablePidCountsAsAlive) {
  ready();
  EXPECT_TRUE(is_self_alive("self"));  // no record at all
  record(std::nullopt);                // a text pid and no parent
  EXPECT_TRUE(is_self_alive("self"));
  // A record that is not valid JSON is treated like no record, so the Self still counts as alive.
  ASSERT_TRUE(util::write_file(common::info_file("self").value(), "{not json"));
  EXPECT_TRUE(is_self_alive("self"));
}

TEST_F(SelfPerch, TheSessionIdIsReadFromTheRecord) {
  // No record has been written yet, so there is no session id.
  EXPECT_FALSE(read_self_session_uuid_from_info("self"));
  record(1, U);
  EXPECT_EQ(read_self_session_uuid_from_info("self"), U);
  record(1, "");
  EXPECT_FALSE(read_self_session_uuid_from_info("self"));
  // An id that starts with dashes is refused here too, as in session_uuid_from_info.
  record(1, "--force");
  EXPECT_FALSE(read_self_session_uuid_from_info("self"));
}

}  // namespace
}  // namespace vurn::live::wrapper
