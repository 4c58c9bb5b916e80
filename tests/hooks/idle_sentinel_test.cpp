/*
 * Tests write_more_done_sentinel and idle_hook. These write an empty more-done file into the
 * Psyche perch ("<id>-psyche") of a Self. The file is written only when the Self's record is live
 * and holds a session, its Psyche perch is ready, and VURN_ECHO_COMMUNE is unset or empty. Each
 * test builds the perches under the temporary home of TempHomeTest and then looks for the file.
 * idle_hook finds the Self through the session_id of its JSON input.
 */
#include "hooks/idle_sentinel.h"

#include <gtest/gtest.h>

#include "store/types.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

class IdleSentinel : public test::TempHomeTest {
 protected:
  // The guard variable is cleared so that a value in the outer environment cannot suppress the
  // sentinel in these tests.
  void SetUp() override {
    TempHomeTest::SetUp();
    env.set("VURN_ECHO_COMMUNE", std::nullopt);
  }
  /// The Self `self` in `state` with `session`, and its Psyche perch.
  void make(common::PerchState state, const std::string& session, bool psyche_ready) {
    // The Self's record and ready file are always written, and only the Psyche's ready file is
    // optional. This lets each case fail exactly one condition.
    const fs::path self = common::perch_dir("self").value();
    fs::create_directories(self);
    ASSERT_TRUE(common::write_info(self, common::InfoJson::make("self", "listen", 1, session, state,
                                                                std::nullopt, std::nullopt)));
    ASSERT_TRUE(util::touch_file(self / "ready"));
    fs::create_directories(common::perch_dir("self-psyche").value());
    if (psyche_ready) {
      ASSERT_TRUE(util::touch_file(common::ready_file("self-psyche").value()));
    }
  }
  // The path comes from the store, so the tests follow wherever more_done_file places the sentinel
  // for the Psyche perch.
  static fs::path sentinel() { return common::more_done_file("self-psyche").value(); }
};

TEST_F(IdleSentinel, ALiveSelfWithASessionAndAReadyPsycheGetsItEmpty) {
  make(common::PerchState::Live, kSession, true);
  write_more_done_sentinel("self");
  ASSERT_TRUE(util::exists(sentinel()));
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
  // A second write truncates what a stray writer left and keeps the file.
  ASSERT_TRUE(util::write_file(sentinel(), "junk"));
  write_more_done_sentinel("self");
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
}

TEST_F(IdleSentinel, EveryFailedConditionWritesNothingAndSaysNothing) {
  struct Case {
    const char* what;
    common::PerchState state;
    std::string session;
    bool psyche_ready;
    const char* echo_commune;
  };
  const Case cases[] = {
      {"echo-commune's own session", common::PerchState::Live, kSession, true, "1"},
      {"not live", common::PerchState::Listener, kSession, true, nullptr},
      {"no session", common::PerchState::Live, "", true, nullptr},
      {"no ready Psyche", common::PerchState::Live, kSession, false, nullptr},
  };
  for (const Case& c : cases) {
    make(c.state, c.session, c.psyche_ready);
    env.set("VURN_ECHO_COMMUNE",
            c.echo_commune ? std::optional<std::string>(c.echo_commune) : std::nullopt);
    testing::internal::CaptureStderr();
    write_more_done_sentinel("self");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_FALSE(util::exists(sentinel())) << c.what;
    // The whole data directory is removed after each case. The next make then starts from nothing,
    // and a file left by one case cannot let the next one pass.
    fs::remove_all(common::vurnery_dir().value());
  }
  // An empty guard counts as unset.
  make(common::PerchState::Live, kSession, true);
  env.set("VURN_ECHO_COMMUNE", "");
  write_more_done_sentinel("self");
  EXPECT_TRUE(util::exists(sentinel()));
}

TEST_F(IdleSentinel, NoRecordOrABadIdIsQuiet) {
  // An id with no record and an id holding a parent step must both return quietly. The check is
  // that no Psyche perch appears for the unknown id.
  write_more_done_sentinel("ghost");
  write_more_done_sentinel("../x");
  EXPECT_FALSE(util::exists(common::perch_dir("ghost-psyche").value()));
}

TEST_F(IdleSentinel, TheHookFindsTheSelfByTheSessionOfItsInput) {
  make(common::PerchState::Live, kSession, true);
  // An input naming another session and text that is not JSON both fail to lead to the Self. No
  // sentinel exists before the matching input arrives.
  idle_hook(R"({"session_id":"other","notification_type":"permission_prompt"})");
  idle_hook("not json");
  EXPECT_FALSE(util::exists(sentinel()));
  idle_hook(
      std::string(R"({"session_id":")") + kSession +
      R"(","hook_event_name":"Notification","notification_type":"idle_prompt","message":"x"})");
  EXPECT_TRUE(util::exists(sentinel()));
}

TEST_F(IdleSentinel, TheHookCreatesNoDataHome) {
  // VORQ_HOME points at a directory that does not exist. The hook must look perches up there
  // without creating it.
  env.set("VORQ_HOME", util::to_utf8(home() / "absent"));
  idle_hook(std::string(R"({"session_id":")") + kSession + R"("})");
  EXPECT_FALSE(util::exists(home() / "absent"));
}

}  // namespace
}  // namespace vurn::hooks
