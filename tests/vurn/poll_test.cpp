#include "vurn/poll.h"

#include <gtest/gtest.h>

#include <limits>

#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"

namespace vurn {
namespace {

class PollPieces : public test::TempHomeTest {
 protected:
  static std::filesystem::path flag(const std::string& id) {
    return common::perch_dir(id).value() / ".has-messages";
  }
  /// What `show_spooled` hands out, collected by a `show` that always succeeds.
  static std::vector<std::string> take_spooled(const std::string& id, bool ignore_flag = false) {
    std::vector<std::string> texts;
    const SpoolShown r = show_spooled(id, ignore_flag, [&](const std::string& text) {
      texts.push_back(text);
      return true;
    });
    EXPECT_FALSE(r.output_failed);
    EXPECT_EQ(r.shown, texts.size());
    return texts;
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

TEST_F(PollPieces, ARowThatCouldNotBeShownStaysWaitingAndStopsTheHandOut) {
  const auto root = common::vurnery_dir().value();
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(common::spool_message("a", "bob", body, root));
  }
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    const auto rows = common::peek_all("a", root).value();
    for (const auto& m : rows) out.push_back(m.id);
    return out;
  };
  const auto all = ids();

  // The second write fails: the first row stays delivered, the second and
  // third are waiting under their own ids (not stored again), flag raised.
  std::vector<std::string> shown;
  SpoolShown r = show_spooled("a", false, [&](const std::string& text) {
    if (shown.size() == 1) return false;
    shown.push_back(text);
    return true;
  });
  EXPECT_TRUE(r.output_failed);
  EXPECT_EQ(r.shown, 1u);
  EXPECT_EQ(shown, std::vector<std::string>{"__REPLY_TO__:bob\none"});
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{all[1], all[2]}));
  EXPECT_TRUE(util::exists(flag("a")));

  // A limit stops after that many rows; the rest and the flag stay.
  shown.clear();
  r = show_spooled(
      "a", false,
      [&](const std::string& text) {
        shown.push_back(text);
        return true;
      },
      1);
  EXPECT_FALSE(r.output_failed);
  EXPECT_EQ(shown, std::vector<std::string>{"__REPLY_TO__:bob\ntwo"});
  EXPECT_EQ(ids(), std::vector<std::int64_t>{all[2]});
  EXPECT_TRUE(util::exists(flag("a")));
  EXPECT_EQ(take_spooled("a"), std::vector<std::string>{"__REPLY_TO__:bob\nthree"});
  EXPECT_FALSE(util::exists(flag("a")));
}

TEST_F(PollPieces, ABacklogOfManyBatchesComesOutOnceInOrderAndAFailureMidBatchKeepsTheRest) {
  // Rows are claimed a batch at a time; a write that fails in the middle of
  // a batch puts the rest of that batch back, and later batches were never
  // taken. Nothing is shown twice or lost across the failure.
  const auto root = common::vurnery_dir().value();
  const std::size_t total = 3 * SPOOL_BATCH_ROWS + 5;
  std::vector<std::string> want;
  for (std::size_t n = 0; n < total; ++n) {
    const std::string body = "row " + std::to_string(n);
    ASSERT_TRUE(common::spool_message("a", "bob", body, root));
    want.push_back("__REPLY_TO__:bob\n" + body);
  }
  ASSERT_TRUE(common::spool_message_deferred("a", "carol", "for the hooks", root));
  const std::size_t fail_at = SPOOL_BATCH_ROWS + SPOOL_BATCH_ROWS / 2;
  std::vector<std::string> shown;
  SpoolShown r = show_spooled("a", false, [&](const std::string& text) {
    if (shown.size() == fail_at) return false;
    shown.push_back(text);
    return true;
  });
  EXPECT_TRUE(r.output_failed);
  EXPECT_EQ(r.shown, fail_at);
  EXPECT_EQ(common::pending_count_non_deferred("a", root).value(),
            static_cast<std::int64_t>(total - fail_at));
  EXPECT_TRUE(util::exists(flag("a")));

  // The next run shows the rest, in order, and leaves the deferred row.
  const auto rest = take_spooled("a");
  shown.insert(shown.end(), rest.begin(), rest.end());
  EXPECT_EQ(shown, want);
  EXPECT_EQ(common::pending_count("a", root).value(), 1);
  EXPECT_TRUE(util::exists(flag("a")));
}

TEST_F(PollPieces, WhileTheReaderHasNoRoomOnlyTheRowBeingWrittenIsOutOfTheSpool) {
  // A reader that falls behind after a few rows, then keeps up again: while
  // it has no room, each write may wait for it, and a kill then must find
  // every other row still waiting. Every row comes out once, in order.
  const auto root = common::vurnery_dir().value();
  const std::size_t total = 2 * SPOOL_BATCH_ROWS;
  std::vector<std::string> want;
  for (std::size_t n = 0; n < total; ++n) {
    const std::string body = "row " + std::to_string(n);
    ASSERT_TRUE(common::spool_message("a", "bob", body, root));
    want.push_back("__REPLY_TO__:bob\n" + body);
  }
  const auto slow = [&](std::size_t shown) { return shown >= 5 && shown < 20; };
  std::vector<std::string> shown;
  const SpoolShown r = show_spooled(
      "a", false,
      [&](const std::string& text) {
        const auto out = static_cast<std::int64_t>(
            total - static_cast<std::size_t>(common::pending_count("a", root).value()));
        const auto expected_out = static_cast<std::int64_t>(shown.size()) + 1;
        if (slow(shown.size())) {
          EXPECT_EQ(out, expected_out) << "rows held while writing row " << shown.size();
        } else {
          EXPECT_GE(out, expected_out);
        }
        shown.push_back(text);
        return true;
      },
      std::numeric_limits<std::size_t>::max(),
      [&](const std::string&) { return !slow(shown.size()); });
  EXPECT_FALSE(r.output_failed);
  EXPECT_EQ(r.shown, total);
  EXPECT_EQ(shown, want);
  EXPECT_EQ(common::pending_count("a", root).value(), 0);
}

TEST_F(PollPieces, SessionIdComesFromTheFlagTheSessionTheRecordOrIsNew) {
  EXPECT_EQ(session_id_for("p", std::string("given")), "given");
  const std::string fresh = session_id_for("p", std::nullopt);
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(session_id_for("p", std::nullopt), fresh);
  // An empty --session-id names no session (a plugin command whose
  // ${CLAUDE_SESSION_ID} was not filled in).
  EXPECT_EQ(session_id_for("p", std::string("")).size(), 36u);

  std::filesystem::create_directories(common::perch_dir("p").value());
  auto info = common::InfoJson::make("p", "listen", 1, "sid-kept", common::PerchState::Listener,
                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(common::write_info(common::perch_dir("p").value(), info));
  EXPECT_EQ(session_id_for("p", std::nullopt), "sid-kept");
  EXPECT_EQ(session_id_for("p", std::string("other")), "other");

  // The calling Claude Code session's own id comes before the recorded one,
  // but only when it has the shape of one.
  const std::string own = "0B7E2F4A-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  env.set("VURN_SESSION_ID", own);
  EXPECT_EQ(session_id_for("p", std::nullopt), own);
  EXPECT_EQ(session_id_for("p", std::string("other")), "other");
  for (const char* not_one : {"", "sid", "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5", "../../x",
                              "0b7e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b\n"}) {
    env.set("VURN_SESSION_ID", not_one);
    EXPECT_EQ(session_id_for("p", std::nullopt), "sid-kept") << not_one;
  }
  env.set("VURN_SESSION_ID", std::nullopt);

  // An empty session id in the record is no session to keep.
  info.session_id.clear();
  ASSERT_TRUE(common::write_info(common::perch_dir("p").value(), info));
  EXPECT_EQ(session_id_for("p", std::nullopt).size(), 36u);
}

}  // namespace
}  // namespace vurn
