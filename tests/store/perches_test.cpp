/*
 * Tests how the store reads perch directories under the vurnery directory. A perch is a directory
 * whose info.json record, ready marker and recorded pid decide whether it exists, is alive or is
 * online. enumerate_perches, list_self_perches and list_perches walk that directory, and a
 * PerchListing built in one walk must answer as the single lookups do, also after reread refreshes
 * entries. Further cases cover worker ids and soft_stop_perch, which deletes service markers and
 * .msg inbox files. The helpers record, lay_perch and names build records, lay out perches and
 * collect the listed names.
 */
#include "store/perches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/slashes.h"

namespace vurn::common {
namespace {

using test::TempDir;
using test::TempHomeTest;

// Builds a record with fixed fields and a session id derived from id, such as sid-alpha, then sets
// pid, which defaults to the number 1.
InfoJson record(std::string_view id, PerchState state, PidValue pid = PidValue::number(1)) {
  InfoJson info =
      InfoJson::make(id, "listen", 1, "sid-" + std::string(id), state, std::nullopt, std::nullopt);
  info.pid = std::move(pid);
  return info;
}

// Lays out a perch directory named `dir` holding `info` (or the raw text).
void lay_perch(std::string_view dir, const std::optional<InfoJson>& info, bool ready,
               std::optional<std::string> raw = std::nullopt) {
  // The directory name comes from dir, not from the record, so a test can lay out a perch whose
  // record names another id.
  const fs::path d = vurnery_dir().value() / util::u8path(dir);
  fs::create_directories(d);
  // When both info and raw are given, raw is written afterwards and overwrites the record.
  if (info) {
    ASSERT_TRUE(write_info(d, *info));
  }
  if (raw) {
    ASSERT_TRUE(util::write_file(d / "info.json", *raw));
  }
  if (ready) {
    ASSERT_TRUE(util::touch_file(d / "ready"));
  }
}

// Keeps only directory names and drops duplicates, so tests can compare sets regardless of listing
// order.
std::set<std::string> names(const std::vector<PerchEntry>& entries) {
  std::set<std::string> out;
  for (const auto& [name, info] : entries) out.insert(name);
  return out;
}

TEST_F(TempHomeTest, PerchOnlineNeedsReadyARecordAndALiveOrTextPid) {
  const auto self = PidValue::number(util::current_pid());
  lay_perch("self", record("self", PerchState::Listener, self), true);
  // As the later test notes, 4294967295 names no process, so this perch carries a dead pid.
  lay_perch("gone", record("gone", PerchState::Listener, PidValue::number(4294967295u)), true);
  lay_perch("notready", record("notready", PerchState::Listener, self), false);
  // A text pid such as BUSY counts as online without any process check.
  lay_perch("busy", record("busy", PerchState::Listener, PidValue::text("BUSY")), true);
  lay_perch("bad", std::nullopt, true, R"({"vurn_id":"bad","pid":1)");
  lay_perch("norecord", std::nullopt, true);
  struct Case {
    const char* id;
    bool online;
  } cases[] = {
      {"self", true}, {"gone", false},     {"notready", false},     {"busy", true},
      {"bad", false}, {"norecord", false}, {"absent", false},       {"", false},
      {".", false},   {"..", false},       {"self/../self", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_perch_online(c.id), c.online) << c.id;
}

TEST_F(TempHomeTest, PerchExistsAsSoonAsItHasARecord) {
  // Only the presence of info.json counts: an empty directory is no perch, while unparseable text
  // in the record still makes one.
  EXPECT_FALSE(perch_exists("p"));
  fs::create_directories(perch_dir("p").value());
  EXPECT_FALSE(perch_exists("p"));
  ASSERT_TRUE(util::write_file(info_file("p").value(), "not even json"));
  EXPECT_TRUE(perch_exists("p"));
}

TEST_F(TempHomeTest, PerchAliveFollowsReadyPidAndParentPid) {
  const std::uint32_t dead = 4294967295u;  // names no process
  const std::uint32_t alive = util::current_pid();
  // A ready perch is alive when it has no record, a text pid, a live pid, or a dead pid with a
  // live parent_pid; without ready it is not alive.
  struct Case {
    const char* name;
    bool ready;
    std::optional<PidValue> pid;  // none: no record at all
    std::optional<std::uint32_t> parent_pid;
    bool expected;
  } cases[] = {
      {"no ready file, live pid", false, PidValue::number(alive), std::nullopt, false},
      {"ready, BUSY", true, PidValue::text("BUSY"), std::nullopt, true},
      {"ready, no record", true, std::nullopt, std::nullopt, true},
      {"ready, live pid", true, PidValue::number(alive), std::nullopt, true},
      {"ready, pid and parent dead", true, PidValue::number(dead), dead, false},
      {"ready, pid dead, parent alive", true, PidValue::number(dead), alive, true},
      {"ready, pid dead, no parent", true, PidValue::number(dead), std::nullopt, false},
  };
  // Each case gets its own id, alive-0, alive-1 and so on, so no case sees another's files.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "alive-" + std::to_string(n++);
    const fs::path dir = perch_dir(id).value();
    fs::create_directories(dir);
    if (c.ready) {
      ASSERT_TRUE(util::touch_file(ready_file(id).value()));
    }
    if (c.pid) {
      auto info =
          InfoJson::make(id, "listen", 1, "", PerchState::Listener, c.parent_pid, std::nullopt);
      info.pid = *c.pid;
      ASSERT_TRUE(write_info(dir, info));
    }
    EXPECT_EQ(perch_alive(id), c.expected) << c.name;
  }
  // A record that does not parse counts like no record.
  fs::create_directories(perch_dir("garbled").value());
  ASSERT_TRUE(util::touch_file(ready_file("garbled").value()));
  ASSERT_TRUE(util::write_file(info_file("garbled").value(), "{\"pid\":"));
  EXPECT_TRUE(perch_alive("garbled"));
}

TEST_F(TempHomeTest, EnumerateListsEveryParsingRecordByDirectoryName) {
  lay_perch("alpha", record("alpha", PerchState::Live), true);
  lay_perch("beta", record("beta", PerchState::Psyche), false);
  lay_perch("renamed", record("other-id", PerchState::Touch), false);
  lay_perch("bad", std::nullopt, true, "{not valid json");
  lay_perch("empty", std::nullopt, true);
  ASSERT_TRUE(util::write_file(vurnery_dir().value() / ".session-cache", "{}"));
  // Every subdirectory whose info.json parses is listed under its directory name, ready or not,
  // with the record keeping its own vurn_id; the .session-cache file, the unparseable record and
  // the empty directory are left out.
  const auto entries = enumerate_perches();
  EXPECT_EQ(names(entries), (std::set<std::string>{"alpha", "beta", "renamed"}));
  for (const auto& [name, info] : entries) {
    if (name == "renamed") {
      EXPECT_EQ(info.vurn_id, "other-id");
    }
  }
}

TEST_F(TempHomeTest, EnumerateSkipsNamesThatCannotBePerchIds) {
  lay_perch("good", record("good", PerchState::Live), true);
  // Names the file system may allow but that name no perch: not Unicode, or
  // holding a drive colon. Platforms that refuse such names skip the case.
  std::vector<fs::path> odd;
  // fs::path holds char on POSIX and wchar_t on Windows, so the name that is not Unicode is built
  // from narrow bytes on one platform and from wide characters on the other.
  if constexpr (std::is_same_v<fs::path::value_type, char>) {
    odd.push_back(vurnery_dir().value() / fs::path(std::string("bad\xFF")));
  } else {
    odd.push_back(vurnery_dir().value() / fs::path(std::wstring(L"bad\xD800")));
  }
  odd.push_back(vurnery_dir().value() / util::u8path("c:d"));
  for (const auto& p : odd) {
    std::error_code ec;
    // Where the platform refuses a name, create_directory fails and that name adds no entry.
    if (fs::create_directory(p, ec)) {
      ASSERT_TRUE(write_info(p, record("odd", PerchState::Live)));
    }
  }
  EXPECT_EQ(names(enumerate_perches()), std::set<std::string>{"good"});
}

TEST_F(TempHomeTest, SelfPerchesAreInServiceAndNoCompanionsOrSupervisors) {
  lay_perch("lst", record("lst", PerchState::Listener), true);
  lay_perch("cap", record("cap", PerchState::Capsule), true);
  lay_perch("liv", record("liv", PerchState::Live, PidValue::number(4294967295u)), true);
  lay_perch("wrk", record("wrk", PerchState::Working, PidValue::text("BUSY")), true);
  lay_perch("dir-name", record("record-name", PerchState::Live), true);
  lay_perch("psy", record("psy", PerchState::Psyche), true);
  lay_perch("spn", record("spn", PerchState::Spine), true);
  lay_perch("tch", record("tch", PerchState::Touch), true);
  lay_perch("noready", record("noready", PerchState::Live), false);
  lay_perch("bad", std::nullopt, true, "{not valid json");
  lay_perch("escape", record("../escape", PerchState::Live), true);
  lay_perch("colon", record("c:x", PerchState::Live), true);
  lay_perch("blank", record("", PerchState::Live), true);

  // Self perches are ready perches in Listener, Capsule, Live or Working state whose record id is
  // a valid perch id; they are listed under the record's id. Psyche, Spine and Touch perches,
  // perches without ready, bad records and the ids ../escape, c:x and the empty one are left out,
  // while a dead pid (liv) does not exclude a perch.
  const auto self = list_self_perches();
  ASSERT_TRUE(self);
  EXPECT_EQ(names(*self), (std::set<std::string>{"lst", "cap", "liv", "wrk", "record-name"}));
  // The listed id is the record's vurn_id, as the dir-name perch listed as record-name shows.
  for (const auto& [id, info] : *self) EXPECT_EQ(id, info.vurn_id);
}

TEST_F(TempHomeTest, SelfPerchesOfAnEmptyOrUnlistableVurnery) {
  const auto empty = list_self_perches();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A file where the vurnery directory belongs cannot be listed.
  TempDir other;
  // Pointing VORQ_HOME at a folder where vurnery is a regular file makes listing fail:
  // list_self_perches returns an error, while enumerate_perches and is_perch_online give empty and
  // false.
  env.set("VORQ_HOME", util::to_utf8(other.path()));
  ASSERT_TRUE(util::write_file(other.path() / "vurnery", "not a directory"));
  EXPECT_FALSE(list_self_perches());
  EXPECT_TRUE(enumerate_perches().empty());
  EXPECT_FALSE(is_perch_online("alpha"));
}

// One walk must answer every question as the lookups that walk by themselves.
TEST_F(TempHomeTest, AListingAnswersAsTheSingleLookupsDo) {
  const auto self = PidValue::number(util::current_pid());
  lay_perch("lst", record("lst", PerchState::Listener, self), true);
  lay_perch("gone", record("gone", PerchState::Live, PidValue::number(4294967295u)), true);
  lay_perch("busy", record("busy", PerchState::Working, PidValue::text("BUSY")), true);
  lay_perch("dir-name", record("record-name", PerchState::Live, self), true);
  lay_perch("psy", record("psy", PerchState::Psyche, self), true);
  lay_perch("tch", record("tch", PerchState::Touch, self), true);
  lay_perch("noready", record("noready", PerchState::Live, self), false);
  lay_perch("bad", std::nullopt, true, "{not valid json");
  lay_perch("norecord", std::nullopt, true);
  lay_perch("escape", record("../escape", PerchState::Live, self), true);

  // Sorts entries by name so the comparisons do not depend on the order of the directory walk.
  const auto sorted = [](std::vector<PerchEntry> v) {
    std::sort(v.begin(), v.end(),
              [](const PerchEntry& a, const PerchEntry& b) { return a.first < b.first; });
    return v;
  };
  const PerchListing listing = list_perches();
  ASSERT_TRUE(listing.listed);
  // enumerated() and self_perches() must match the standalone functions entry for entry.
  EXPECT_EQ(sorted(listing.enumerated()), sorted(enumerate_perches()));
  ASSERT_TRUE(listing.self_perches());
  EXPECT_EQ(sorted(*listing.self_perches()), sorted(list_self_perches().value()));
  std::set<std::string> online;
  for (const ListedPerch& p : listing.perches) {
    // Only named entries can be compared, since is_perch_online takes an id.
    if (!p.name) continue;
    EXPECT_EQ(is_online(p), is_perch_online(*p.name)) << *p.name;
    if (is_online(p)) online.insert(*p.name);
  }
  // Online needs ready, a parseable record and a live or text pid: gone has a dead pid, noready
  // lacks ready, and bad and norecord lack a usable record. escape counts because it is judged by
  // its directory name, not by its record id.
  EXPECT_EQ(online, (std::set<std::string>{"lst", "busy", "dir-name", "psy", "tch", "escape"}));

  // A record changed after the walk is what the listing holds once it reads it again.
  PerchListing changed = listing;
  ASSERT_TRUE(write_info(perch_dir("lst").value(), record("lst", PerchState::Live)));
  fs::remove(ready_file("busy").value());
  changed.reread("lst");
  changed.reread("busy");
  EXPECT_EQ(sorted(changed.enumerated()), sorted(enumerate_perches()));
  EXPECT_EQ(sorted(changed.self_perches().value()), sorted(list_self_perches().value()));

  // A vurnery directory that cannot be listed: no self perches, as the lookup says.
  TempDir other;
  env.set("VORQ_HOME", util::to_utf8(other.path()));
  ASSERT_TRUE(util::write_file(other.path() / "vurnery", "not a directory"));
  // An unlistable vurnery gives listed false, and self_perches() is then empty, matching the
  // lookup's error.
  const PerchListing none = list_perches();
  EXPECT_FALSE(none.listed);
  EXPECT_FALSE(none.self_perches());
  EXPECT_TRUE(none.enumerated().empty());
}

// An id is a worker when its last -w has something before it and only ASCII digits, at least one,
// after it: foo-w1 and a-w1-w2 pass, while foo-w, -w1, foo-W1, a-w1-wx, a trailing space and
// non-ASCII characters after -w fail.
TEST(WorkerPerch, IsJudgedByTheLastDashW) {
  struct Case {
    const char* id;
    bool worker;
  } cases[] = {
      {"foo-w1", true},   {"bar-w42", true},        {"agent-w0", true},    {"a-w1-w2", true},
      {"x-w-w9", true},   {"my-widget", false},     {"foo-psyche", false}, {"w1", false},
      {"foo-w", false},   {"foo-W1", false},        {"-w1", false},        {"a-w1-wx", false},
      {"foo-w1 ", false}, {"foo-w\xD9\xA1", false}, {"", false},           {"foo-w1x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_worker_perch(c.id), c.worker) << c.id;
}

TEST(SoftStop, RemovesTheServiceMarkersAndInboxMessagesOnly) {
  TempDir dir;
  const fs::path p = dir.path();
  // Every listed file is created at the top level; of these, only ready, poison, .idle-ready and
  // .has-messages are expected to go.
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "spool.db",
                        ".last-commune-epoch", "wrapper-state.json", ".more-done"}) {
    ASSERT_TRUE(util::touch_file(p / f));
  }
  // The directory named d.msg checks that only files are removed; c.MSG shows that the suffix
  // match is case-sensitive, and .msg and e.msg.bak are kept as well.
  fs::create_directories(p / "inbox" / "d.msg");
  for (const char* f : {"a.msg", "b.txt", "c.MSG", ".msg", "e.msg.bak"}) {
    ASSERT_TRUE(util::touch_file(p / "inbox" / f));
  }
  soft_stop_perch(p, "ignored");

  std::set<std::string> left;
  // Paths are made relative and use forward slashes, so the expected set is the same on every
  // platform.
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    left.insert(util::to_forward_slashes(fs::relative(e.path(), p)));
  }
  EXPECT_EQ(left,
            (std::set<std::string>{"info.json", "spool.db", ".last-commune-epoch",
                                   "wrapper-state.json", ".more-done", "inbox", "inbox/b.txt",
                                   "inbox/c.MSG", "inbox/.msg", "inbox/e.msg.bak", "inbox/d.msg"}));
}

TEST(SoftStop, OnAnEmptyOrMissingDirectoryDoesNothing) {
  TempDir dir;
  // Neither an empty directory nor a missing path is an error, and a missing path is not created.
  soft_stop_perch(dir.path(), "x");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  soft_stop_perch(dir.path() / "missing", "x");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace vurn::common
