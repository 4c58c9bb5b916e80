// The commune: what reaches the Psyche perch, when it is delivered, spooled
// or refused, and what it leaves in the Self's perch and the repository.
#include "live/commune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "live/live_home.h"
#include "msg/registry.h"
#include "store/agent_ids.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/fs.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::PerchState;
using common::PidValue;

// Fixture built on test::LiveHome, which supplies add(), repo(), vurn(), own_session() and
// stream_poll(); it adds only cursor().
class Commune : public test::LiveHome {
 protected:
  static std::string cursor(const std::string& id) {
    const auto text = util::read_file(common::last_commune_epoch_path(id).value());
    return text ? *text : std::string("<none>");
  }
};

/// A commune text: the stamp, then the body (group 1).
constexpr const char* kCommune = R"(COMMUNE \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]+\): ([\s\S]*))";

TEST_F(Commune, BlankBodiesAreRefusedAndTouchNothing) {
  add({.id = "me-psyche", .state = PerchState::Psyche, .ready = false});
  // Three bodies: an empty one, one of ASCII whitespace only, and a non-ASCII byte string. Each
  // gets the same error.
  for (const char* body : {"", " \n\t\r\n ", "\xC2\xA0\xE3\x80\x80"}) {
    const auto r = live::commune_result("me", body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "empty commune body");
  }
  EXPECT_TRUE(test::spooled("me-psyche").empty());
  EXPECT_FALSE(util::exists(common::last_commune_epoch_path("me").value()));
  EXPECT_FALSE(util::exists(repo() / ".claude"));
}

TEST_F(Commune, APsycheNotRunningGetsItInItsSpoolAndTheSelfIsBumped) {
  add({.id = "me"});
  add({.id = "me-psyche", .state = PerchState::Psyche, .ready = false});
  // Only the outer whitespace and blank lines are trimmed. The inner newline and the characters <,
  // & and > reach the stored body as written.
  const auto r = live::commune_result("me", "  \n working on <x> & y\nline two \n\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->psyche_id, "me-psyche");
  EXPECT_FALSE(r->delivered);

  // A Psyche that is not ready gets exactly one spool row with an empty from_id, which makes the
  // commune anonymous. Its body is the stamp followed by the trimmed text.
  const auto rows = test::spooled("me-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  const auto m = test::match_groups(rows[0].body, kCommune);
  ASSERT_TRUE(m) << rows[0].body;
  EXPECT_EQ((*m)[1], "working on <x> & y\nline two");
  // Spooling also sets the .has-messages marker in the Psyche's perch.
  EXPECT_TRUE(util::exists(common::perch_dir("me-psyche").value() / ".has-messages"));

  // A successful commune also bumps the Self. Its epoch cursor becomes a positive integer, and
  // LIVE_AGENT_IDS.json gets exactly one entry, for "me", with a last_active ending in Z while
  // last_used stays empty.
  EXPECT_TRUE(test::matches(cursor("me"), "[1-9][0-9]*")) << cursor("me");
  const auto history = common::read_from(repo() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_EQ(history.ids.size(), 1u);
  EXPECT_EQ(history.ids[0].id, "me");
  EXPECT_TRUE(history.ids[0].last_active.ends_with("Z"));
  EXPECT_EQ(history.last_used, "");
}

// A ready flag alone does not make a delivery: the pid and parent_pid name processes that are not
// running, so the text is spooled.
TEST_F(Commune, AReadyPsycheWhoseProcessesAreDeadIsSpooledNotDelivered) {
  add({.id = "me-psyche",
       .state = PerchState::Psyche,
       .pid = PidValue::number(4294967295u),
       .parent_pid = 4294967294u});
  const auto r = live::commune_result("me", "hello");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->delivered);
  EXPECT_EQ(test::spooled("me-psyche").size(), 1u);
}

// A spool that refuses the text loses it: the commune counts as made, and
// the command says the text was lost instead of "spooled".
TEST_F(Commune, ASpoolThatRefusesTheTextIsReportedAsLost) {
  add({.id = "me"});
  add({.id = "me-psyche", .state = PerchState::Psyche, .ready = false});
  // Filling spool.db with 4096 bytes of 'x' makes the spool refuse the row. The result still
  // succeeds, with a non-empty lost reason, and the cursor is bumped anyway.
  const fs::path db = common::perch_dir("me-psyche").value() / "spool.db";
  ASSERT_TRUE(util::write_file(db, std::string(4096, 'x')));
  const auto r = live::commune_result("me", "hello");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->delivered);
  ASSERT_TRUE(r->lost);
  EXPECT_FALSE(r->lost->empty());
  EXPECT_TRUE(test::matches(cursor("me"), "[1-9][0-9]*")) << cursor("me");

  // Through the command the same loss exits with 1 and prints one stderr line naming the Psyche,
  // with nothing on stdout.
  const auto f = vurn({"live", "commune", "me"}, "hello again");
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_TRUE(f.err.starts_with("the commune for me-psyche was not stored: ")) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(util::read_file(db).value(), std::string(4096, 'x'));  // left as it was
}

// Without a Psyche perch the error carries the NO_PERCH: tag and the Psyche id. No cursor or
// .claude folder is written, and the perch folder is not created along the way.
TEST_F(Commune, NoPsychePerchIsAnErrorNamingItAndChangesNothing) {
  add({.id = "me"});
  const auto r = live::commune_result("me", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NO_PERCH:me-psyche has no perch (start a live session first)");
  EXPECT_FALSE(util::exists(common::last_commune_epoch_path("me").value()));
  EXPECT_FALSE(util::exists(repo() / ".claude"));
  EXPECT_FALSE(fs::exists(common::perch_dir("me-psyche").value()));
}

// stream_poll runs a child that polls the Psyche's perch. Delivery is immediate, so the event
// arrives within 30 seconds and no spool row remains.
TEST_F(Commune, ARunningPsycheReceivesTheTextAtOnce) {
  add({.id = "me"});
  auto psyche = stream_poll("me-psyche");
  ASSERT_TRUE(psyche);
  // The leading tab and trailing newline are trimmed, so the event ends in "): status: green".
  const auto r = live::commune_result("me", "\tstatus: green\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->delivered);
  const auto line = psyche->read_line(30s);
  ASSERT_TRUE(line) << psyche->err_text();
  // An anonymous message: the event names no sender.
  EXPECT_TRUE(line->starts_with("<EVENT type=\"msg\" from=\"\">COMMUNE (")) << *line;
  EXPECT_TRUE(line->ends_with("): status: green</EVENT>")) << *line;
  EXPECT_TRUE(test::spooled("me-psyche").empty());
}

TEST_F(Commune, TheCommandReadsStdinFindsTheOwnPerchAndReportsOneLine) {
  // Giving this session as parent_pid makes "mine" the session's own perch, so the command run
  // without an id resolves to it and to "mine-psyche".
  add({.id = "mine", .state = PerchState::Live, .parent_pid = own_session()});
  add({.id = "mine-psyche", .state = PerchState::Psyche, .ready = false});

  const auto r = vurn({"live", "commune"}, "from the pipe\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Commune spooled for mine-psyche (its Psyche is not running)\n");
  ASSERT_EQ(test::spooled("mine-psyche").size(), 1u);
  EXPECT_TRUE(test::spooled("mine-psyche")[0].body.ends_with("): from the pipe"));

  struct Bad {
    std::vector<std::string> args;
    std::string input, error_start;
  };
  // Each bad input must fail before anything is stored: one stderr line starting with the expected
  // text, and an empty stdout.
  const Bad bad[] = {
      {{"live", "commune", "mine"},
       "bad \xFF byte",
       "the commune body on standard input is not valid UTF-8"},
      {{"live", "commune", "mine"}, "  \n", "empty commune body"},
      {{"live", "commune", "nobody"}, "hi", "NO_PERCH:nobody-psyche has no perch"},
      {{"live", "commune", "../x"}, "hi", "invalid agent_id '../x'"},
  };
  for (const Bad& b : bad) {
    const auto f = vurn(b.args, b.input);
    // A bad id is refused as every command refuses one.
    EXPECT_EQ(f.exit_code, b.error_start.starts_with("invalid agent_id") ? 2 : 1) << b.error_start;
    EXPECT_TRUE(f.err.starts_with(b.error_start)) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    EXPECT_EQ(f.out, "");
  }
  // The failed runs added nothing; the single row from the good run is still the only one.
  EXPECT_EQ(test::spooled("mine-psyche").size(), 1u);
}

// With no id given and no perch whose parent is this session, the command exits with 1 and this
// exact message.
TEST_F(Commune, WithoutAnOwnPerchTheCommandAsksForTheId) {
  const auto r = vurn({"live", "commune"}, "hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no perch belongs to this session\n");
}

}  // namespace
}  // namespace vurn
