#include "vurn/poll.h"

#include <gtest/gtest.h>

#include "common/spool.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

class PollPieces : public test::TempHomeTest {
 protected:
  static std::filesystem::path flag(const std::string& id) {
    return common::perch_dir(id).value() / ".has-messages";
  }
};

TEST_F(PollPieces, SpoolIsReadOnlyWhileItsFlagSaysSomethingWaits) {
  const auto root = common::vurnery_dir().value();
  ASSERT_TRUE(common::spool_message("a", "bob", "one", root));
  ASSERT_TRUE(common::spool_message("a", "", "two", root));

  // Without the flag the spool is not looked at: the rows stay.
  std::filesystem::remove(flag("a"));
  EXPECT_TRUE(take_spooled("a").empty());
  EXPECT_EQ(common::pending_count("a", root), 2);

  // The first look of a run reads the spool even without the flag: a poll
  // killed between taking the flag and draining must not strand its rows.
  EXPECT_EQ(take_spooled("a", true), (std::vector<std::string>{"__REPLY_TO__:bob\none", "two"}));
  EXPECT_TRUE(take_spooled("a", true).empty());
  EXPECT_FALSE(util::exists(common::perch_dir("never").value() / "spool.db"));
  EXPECT_TRUE(take_spooled("never", true).empty());
  EXPECT_FALSE(util::exists(common::perch_dir("never").value() / "spool.db"));

  ASSERT_TRUE(common::spool_message("a", "bob", "one", root));
  ASSERT_TRUE(common::spool_message("a", "", "two", root));
  EXPECT_EQ(take_spooled("a"), (std::vector<std::string>{"__REPLY_TO__:bob\none", "two"}));
  // Nothing waits any more: the flag is gone and the next look is free.
  EXPECT_FALSE(util::exists(flag("a")));
  EXPECT_TRUE(take_spooled("a").empty());

  // A deferred row is left for the hooks, and so is the flag that announces it.
  ASSERT_TRUE(common::spool_message_deferred("a", "carol", "later", root));
  ASSERT_TRUE(common::spool_message("a", "dave", "now", root));
  EXPECT_EQ(take_spooled("a"), (std::vector<std::string>{"__REPLY_TO__:dave\nnow"}));
  EXPECT_TRUE(util::exists(flag("a")));
  EXPECT_EQ(common::pending_count("a", root), 1);
}

TEST_F(PollPieces, SessionIdComesFromTheFlagTheRecordOrIsNew) {
  EXPECT_EQ(session_id_for("p", std::string("given")), "given");
  EXPECT_EQ(session_id_for("p", std::string("")), "");
  const std::string fresh = session_id_for("p", std::nullopt);
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(session_id_for("p", std::nullopt), fresh);

  std::filesystem::create_directories(common::perch_dir("p").value());
  auto info = common::InfoJson::make("p", "listen", 1, "sid-kept", common::PerchState::Listener,
                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(common::write_info(common::perch_dir("p").value(), info));
  EXPECT_EQ(session_id_for("p", std::nullopt), "sid-kept");
  EXPECT_EQ(session_id_for("p", std::string("other")), "other");
  // An empty session id in the record is no session to keep.
  info.session_id.clear();
  ASSERT_TRUE(common::write_info(common::perch_dir("p").value(), info));
  EXPECT_EQ(session_id_for("p", std::nullopt).size(), 36u);
}

}  // namespace
}  // namespace vurn
