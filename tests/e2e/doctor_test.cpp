// The built vurn's doctor on a data home with stale and healthy entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "util/net.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using common::PidValue;

// Fixture over PerchHome: tests make perches with add(), whose returned directory is later checked
// for "ready" and info.json, run the built binary with vurn(), and use add_row() to write registry
// rows that no perch record backs.
class Doctor : public test::PerchHome {
 protected:
  // Writes one agents row directly, so the registry can disagree with the perch directories.
  // INSERT OR REPLACE means an id that already has a row gets this one instead. An ASSERT failing
  // here returns only from this helper, and the calling test carries on.
  void add_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    auto db = common::registry_open(common::vurnery_dir().value());
    ASSERT_TRUE(db);
    // The four placeholders bind in order to id, address, pid and a fixed started text; none of
    // these tests checks that last column.
    ASSERT_TRUE(db->execute(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
        {id, address, pid, "2026-01-01 00:00:00 PST"}));
  }
  // An address on which nothing listens: a port the system handed out, closed again.
  static std::string refusing_address() {
    auto listener = util::bind_loopback_listener();
    EXPECT_TRUE(listener);
    auto address = util::local_address(*listener);
    EXPECT_TRUE(address);
    return address ? *address : "127.0.0.1:1";
  }
};

// One perch owned by this test's own session pid is the baseline: exit code 0 and the clean-home
// message.
TEST_F(Doctor, HealthyHomeHasNoProblems) {
  add({.id = "fine", .pid = PidValue::number(own_session())});
  const auto r = vurn({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
}

// Five entries, of which only "ghost" and "broken" are problems. The other three each look like a
// problem in one respect, and --fix must leave them alone.
TEST_F(Doctor, FixRemovesTheStaleRowAndTheMalformedRecordOnly) {
  const auto healthy = add({.id = "healthy", .pid = PidValue::number(own_session())});
  // The listener stays open for the whole test, so the addresses given to "healthy" and
  // "answering" keep answering through every doctor run.
  auto listener = util::bind_loopback_listener();
  ASSERT_TRUE(listener);
  // Overwrites any "healthy" row with the live listener's address and this session's pid, so both
  // the process check and the address check pass.
  add_row("healthy", *util::local_address(*listener), own_session());
  // A dead process: a pid no process can have.
  add_row("ghost", refusing_address(), 4294967295u);
  // Dead process but the address answers: something else listens there now.
  add_row("answering", *util::local_address(*listener), 4294967295u);
  // A perch directory whose info.json cannot parse, which the doctor should report as malformed.
  const auto broken = common::perch_dir("broken").value();
  fs::create_directories(broken);
  ASSERT_TRUE(util::write_file(broken / "info.json", "{not valid json"));
  // A mailbox a sender made for a perch that has not started: no record yet.
  const auto mailbox = common::perch_dir("mailbox").value();
  // A directory holding only the marker file and no info.json. It must not count as malformed.
  fs::create_directories(mailbox);
  ASSERT_TRUE(util::write_file(mailbox / ".has-messages", ""));

  // A plain check reports but changes nothing: exit 1 here, with both the directory and the
  // registry row still present afterwards.
  const auto check = vurn({"doctor"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("stale registry row: ghost"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("malformed perch record: broken"), std::string::npos) << check.out;
  // Findings print as "kind: id", so searching for ": " followed by each name shows that none of
  // the three lookalikes was named in any finding.
  for (const char* healthy_name : {"healthy", "answering", "mailbox"}) {
    EXPECT_EQ(check.out.find(std::string(": ") + healthy_name), std::string::npos)
        << healthy_name << "\n"
        << check.out;
  }
  // "2 problem" matches the count whether or not a plural suffix follows.
  EXPECT_NE(check.out.find("2 problem"), std::string::npos) << check.out;
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_TRUE(common::lookup_pid("ghost", common::vurnery_dir().value()));

  // --fix exits 0 once everything it found is gone. The rows for "healthy" and "answering" stay
  // even though "answering" has a dead pid, because its address still answers.
  const auto fix = vurn({"doctor", "--fix"});
  EXPECT_EQ(fix.exit_code, 0) << fix.out;
  EXPECT_NE(fix.out.find("removed stale registry row: ghost"), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("removed malformed perch record: broken"), std::string::npos) << fix.out;
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_FALSE(common::lookup_pid("ghost", common::vurnery_dir().value()));
  EXPECT_TRUE(common::lookup_pid("healthy", common::vurnery_dir().value()));
  EXPECT_TRUE(common::lookup_pid("answering", common::vurnery_dir().value()));
  EXPECT_TRUE(common::read_info(healthy));
  EXPECT_TRUE(util::exists(healthy / "ready"));
  EXPECT_TRUE(util::exists(mailbox / ".has-messages"));

  // A third run confirms the fix left nothing to report.
  const auto after = vurn({"doctor"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_NE(after.out.find("no problems found"), std::string::npos) << after.out;
}

// Three perches with the same broken record, differing only in their spool: two pending messages,
// a spool emptied by drain_all, and a spool.db of 4096 'x' bytes.
TEST_F(Doctor, FixNeverDeletesASpoolThatHoldsUndeliveredMessages) {
  // Three perches whose record does not parse: one with waiting messages,
  // one whose messages were all delivered, one whose spool cannot be read.
  const auto root = common::vurnery_dir().value();
  const auto waiting = common::perch_dir("waiting").value();
  ASSERT_TRUE(common::spool_message("waiting", "peer", "one", root));
  ASSERT_TRUE(common::spool_message("waiting", "peer", "two", root));
  const auto done = common::perch_dir("done").value();
  ASSERT_TRUE(common::spool_message("done", "peer", "read already", root));
  ASSERT_TRUE(common::drain_all("done", root));
  const auto garbled = common::perch_dir("garbled").value();
  fs::create_directories(garbled);
  // Filler bytes that no spool reader can open, for the "spool cannot be read" case.
  ASSERT_TRUE(util::write_file(garbled / "spool.db", std::string(4096, 'x')));
  for (const auto& dir : {waiting, done, garbled}) {
    // The same truncated JSON goes into all three directories, so their records fail to parse the
    // same way.
    ASSERT_TRUE(util::write_file(dir / "info.json", "{\"vurn_id\": "));
  }

  const auto check = vurn({"doctor"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("malformed perch record: waiting (info.json does not parse; its spool "
                           "holds 2 undelivered message(s))"),
            std::string::npos)
      << check.out;
  // The trailing newline shows the "done" finding stops right after the parse error. A drained
  // spool adds no remark.
  EXPECT_NE(check.out.find("malformed perch record: done (info.json does not parse)\n"),
            std::string::npos)
      << check.out;

  // The unreadable spool is left for a person, so one problem remains.
  const auto fix = vurn({"doctor", "--fix"});
  // Exit 1 after --fix, because the unreadable spool of "garbled" is the one problem the fix does
  // not remove.
  EXPECT_EQ(fix.exit_code, 1) << fix.out;
  EXPECT_NE(fix.out.find("unusable spool: garbled"), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("1 problem(s) could not be removed"), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("set aside malformed perch record: waiting (info.json does not parse; "
                         "its spool holds 2 undelivered message(s); the record was renamed to "
                         "info.json.bad and the spool kept)"),
            std::string::npos)
      << fix.out;
  EXPECT_NE(fix.out.find("set aside malformed perch record: garbled (info.json does not parse; "
                         "its spool cannot be read"),
            std::string::npos)
      << fix.out;
  EXPECT_NE(fix.out.find("removed malformed perch record: done"), std::string::npos) << fix.out;
  EXPECT_FALSE(fs::exists(done));
  // A record that is set aside keeps its exact bytes under info.json.bad. The spool stays
  // untouched, whether readable or not.
  for (const auto& dir : {waiting, garbled}) {
    EXPECT_FALSE(fs::exists(dir / "info.json")) << dir;
    EXPECT_EQ(util::read_file(dir / "info.json.bad").value_or(""), "{\"vurn_id\": ") << dir;
  }
  EXPECT_EQ(util::read_file(garbled / "spool.db").value_or(""), std::string(4096, 'x'));
  // peek_all reads without draining: both messages are still queued, in the order they were sent.
  const auto rows = common::peek_all("waiting", root);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].body, "two");
  // Set aside, the directories no longer count as malformed; only the
  // unreadable spool is still reported.
  const auto after = vurn({"doctor"});
  // A renamed record no longer counts as malformed, so only the spool finding survives.
  EXPECT_EQ(after.out.find("malformed perch record"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("unusable spool: garbled"), std::string::npos) << after.out;
}

// Messages for an id no perch registered (a mistyped target) are a problem
// only a person can settle: reported, never removed.
TEST_F(Doctor, MessagesForAnUnregisteredIdAreReportedAndKept) {
  const auto root = common::vurnery_dir().value();
  // "alic" has no perch at all. Spooling the message creates only the spool the doctor finds.
  ASSERT_TRUE(common::spool_message("alic", "me", "hi", root));
  const std::string finding =
      "messages for an unregistered id: alic (no perch record, 1 undelivered message(s) in its "
      "spool; `vurn setup alic` or `vurn poll alic` registers it)\n";
  // Runs once without and once with --fix. An empty entry means no flag, so no empty argument is
  // passed. Both runs must give the same finding and exit 1.
  for (const char* fix : {"", "--fix"}) {
    const auto r = vurn(std::string(fix).empty() ? std::vector<std::string>{"doctor"}
                                                 : std::vector<std::string>{"doctor", fix});
    EXPECT_EQ(r.exit_code, 1) << fix << r.out;
    EXPECT_NE(r.out.find(finding), std::string::npos) << fix << r.out;
    EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << fix << r.out;
  }
  // After --fix the message is still pending.
  EXPECT_EQ(common::pending_count("alic", root), 1);
  // Registering the id with setup is what clears the finding.
  ASSERT_EQ(vurn({"setup", "alic"}).exit_code, 0);
  const auto after = vurn({"doctor"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_NE(after.out.find("no problems found"), std::string::npos) << after.out;
}

// Three perches share an impossible pid: the largest 32-bit value. Only "orphan" is both ready and
// tied to that pid. "stopped" has ready = false and "released" holds the text pid "BUSY", so
// neither should be mentioned.
TEST_F(Doctor, AReadyPerchWhosePidIsDeadIsReportedAndLeftAlone) {
  // A pid no process can have, as a poll killed without releasing its perch leaves.
  const auto dead = add({.id = "orphan", .pid = PidValue::number(4294967295u)});
  ASSERT_TRUE(common::spool_message("orphan", "peer", "waits", common::vurnery_dir().value()));
  // Out of service, or released ("BUSY"): nothing to say.
  add({.id = "stopped", .pid = PidValue::number(4294967295u), .ready = false});
  add({.id = "released", .pid = PidValue::text("BUSY")});

  // --fix reports the orphan just like a plain check and exits 1, since it removes nothing here.
  for (const bool fix : {false, true}) {
    const auto r = fix ? vurn({"doctor", "--fix"}) : vurn({"doctor"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("ready perch with a dead pid: orphan (pid 4294967295 is not running"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("stopped"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("released"), std::string::npos) << r.out;
  }
  // The orphan's ready marker, mailbox marker and single pending message all survive both runs.
  EXPECT_TRUE(util::exists(dead / "ready"));
  EXPECT_TRUE(util::exists(dead / ".has-messages"));
  EXPECT_EQ(common::pending_count("orphan", common::vurnery_dir().value()).value_or(-1), 1);
}

}  // namespace
}  // namespace vurn
