/*
 * Tests the per-perch message spool: a SQLite file at root/<perch id>/spool.db holding a messages
 * table, plus a `.has-messages` flag file in the perch's directory under the data home. Messages
 * enter through spool_message and its deferred and row-returning forms, and wait with delivered =
 * 0. Peeks and counts read them; drains and claims mark them delivered but keep them as history.
 * unclaim puts claimed rows back to waiting, and hand_out and hand_out_rows wrap a claim around a
 * caller's output callback, keeping delivered only what was shown. Helpers open the file directly
 * to seed odd rows, install failing triggers, hold locks or run child processes, then inspect the
 * table.
 */
#include "msg/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/run_process.h"
#include "support/sqlite_probe.h"
#include "support/start_gate.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::common {
namespace {

namespace sql = util::sqlite;
using namespace std::string_literals;

// The table as SQLite keeps it: the creating statement without "IF NOT
// EXISTS", its 12- and 8-blank indentation intact. Other versions of the
// program read and write the same file, so this text must not drift.
constexpr const char* kMessagesTable =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The indexes beside it, as the shell lists them after the table.
constexpr const char* kMessagesIndexes =
    "CREATE INDEX messages_waiting ON messages (id) WHERE delivered = 0;\n"
    "CREATE INDEX messages_expiring ON messages (created_at) WHERE ttl_seconds > 0;\n";

// A data home with its vurnery directory as the spool root, and raw access to
// a perch's spool file for setting up and inspecting rows.
class SpoolTest : public test::TempHomeTest {
 public:
  void SetUp() override {
    TempHomeTest::SetUp();
    root = vurnery_dir().value();
  }

  // A perch's spool file is root/<id>/spool.db; id defaults to p, the perch most tests use.
  fs::path db_file(const std::string& id = "p") const { return root / id / "spool.db"; }

  // open_spool runs first so the directory, table and indexes exist. The raw connection is then
  // opened without the create flag, so it works on what open_spool made.
  sql::Connection raw(const std::string& id = "p") {
    EXPECT_TRUE(open_spool(id, root));
    return sql::Connection::open(db_file(id), sql::open_readwrite).value();
  }

  // Returns the first column of each result row as an integer, through a fresh raw connection.
  std::vector<std::int64_t> ints(const std::string& query, const std::string& id = "p") {
    auto db = raw(id);
    auto stmt = db.prepare(query).value();
    std::vector<std::int64_t> out;
    while (stmt.step().value()) out.push_back(stmt.get_int64(0).value());
    return out;
  }

  // Bypasses spool_message so a test can choose created_at, ttl_seconds, deferred and delivered
  // directly; no flag file is written.
  void insert_raw(std::string_view from, std::string_view body, std::int64_t created,
                  std::int64_t ttl, int deferred = 0, int delivered = 0) {
    raw()
        .execute(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {from, body, created, ttl, deferred, delivered})
        .value();
  }

  // Inserts through the deferred or the plain public call; a failure reports the call's error
  // message.
  void spool(std::string_view from, std::string_view body, bool deferred = false) {
    auto r = deferred ? spool_message_deferred("p", from, body, root)
                      : spool_message("p", from, body, root);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Bodies of waiting rows as peek_all returns them, so delivered, expired and unreadable rows do
  // not appear.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    const auto rows = peek_all("p", root).value();
    for (const auto& m : rows) out.push_back(m.body);
    return out;
  }

  fs::path root;
};

// ---- main paths ----

TEST_F(SpoolTest, DrainOneHandsOutTheOldestRowWithItsSender) {
  // Texts come out oldest first, each with __REPLY_TO__:<sender> and a newline before the body.
  // drain_one marks only the row it returns, so delivered reads {1, 0}. Once nothing waits it
  // returns an empty optional.
  spool("a", "first");
  spool("b", "second");
  EXPECT_EQ(drain_one("p", root).value(), "__REPLY_TO__:a\nfirst");
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(drain_one("p", root).value(), "__REPLY_TO__:b\nsecond");
  EXPECT_EQ(drain_one("p", root).value(), std::nullopt);
}

TEST_F(SpoolTest, DrainedTextsKeepTheBodyByteForByte) {
  // Each case gives the sender, the body and the expected drained text. An empty sender adds no
  // prefix line at all, while an empty body keeps the prefix and its newline. Quotes and SQL text,
  // an embedded NUL and multi-byte UTF-8 must all survive byte for byte.
  struct Case {
    std::string from, body, text;
  } cases[] = {
      {"", "bare body", "bare body"},
      {"a", "hello", "__REPLY_TO__:a\nhello"},
      {"a", "", "__REPLY_TO__:a\n"},
      {"", "ends with a newline\n", "ends with a newline\n"},
      {"x-1", "two\nlines", "__REPLY_TO__:x-1\ntwo\nlines"},
      {"q", "it's'); DELETE FROM messages; --", "__REPLY_TO__:q\nit's'); DELETE FROM messages; --"},
      {"", "nul\0byte"s, "nul\0byte"s},
      {"\xC3\xA9", "caf\xC3\xA9 \xF0\x9F\x90\xA6",
       "__REPLY_TO__:\xC3\xA9\ncaf\xC3\xA9 \xF0\x9F\x90\xA6"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    spool(c.from, c.body);
    want.push_back(c.text);
  }
  const auto peeked = peek_all("p", root).value();
  ASSERT_EQ(peeked.size(), std::size(cases));
  for (size_t i = 0; i < peeked.size(); ++i) {
    EXPECT_EQ(peeked[i].from_id, cases[i].from);
    EXPECT_EQ(peeked[i].body, cases[i].body);
  }
  // drain_all returns the texts in insertion order.
  EXPECT_EQ(drain_all("p", root).value(), want);
}

TEST_F(SpoolTest, PeekShowsWaitingRowsInOrderAndMarksNothing) {
  // created_at is whole seconds from util::now_secs, so each row's stamp must lie between the two
  // readings.
  const std::int64_t before = util::now_secs();
  spool("a", "one");
  spool("", "two");
  const std::int64_t after = util::now_secs();
  const auto first = peek_all("p", root).value();
  const auto second = peek_all("p", root).value();
  ASSERT_EQ(first.size(), 2u);
  // Two peeks return equal vectors because peeking marks nothing, and pending_count still reports
  // both rows.
  EXPECT_EQ(first, second);
  EXPECT_LT(first[0].id, first[1].id);
  for (const auto& m : first) {
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);
  }
  EXPECT_EQ(pending_count("p", root).value(), 2);
}

TEST_F(SpoolTest, DrainsMarkRowsAndKeepThem) {
  // drain_all takes deferred rows too, in id order. The second drain finds nothing, yet both rows
  // remain in the table with delivered = 1.
  spool("b", "deferred-body", true);
  spool("a", "normal-body");
  EXPECT_EQ(
      drain_all("p", root).value(),
      (std::vector<std::string>{"__REPLY_TO__:b\ndeferred-body", "__REPLY_TO__:a\nnormal-body"}));
  EXPECT_EQ(drain_all("p", root).value(), std::vector<std::string>{});
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(pending_count("p", root).value(), 0);
}

TEST_F(SpoolTest, NonDeferredDrainLeavesDeferredRowsWaiting) {
  spool("a", "normal");
  spool("b", "deferred", true);
  EXPECT_EQ(drain_non_deferred("p", root).value(),
            std::vector<std::string>{"__REPLY_TO__:a\nnormal"});
  EXPECT_EQ(bodies(), std::vector<std::string>{"deferred"});
  EXPECT_EQ(drain_non_deferred("p", root).value(), std::vector<std::string>{});
  EXPECT_EQ(bodies(), std::vector<std::string>{"deferred"});
  // drain_one does not leave deferred rows out.
  EXPECT_EQ(drain_one("p", root).value(), "__REPLY_TO__:b\ndeferred");
}

// pending_count counts every waiting row, and pending_count_non_deferred only those with deferred
// = 0: here 3 and 1. Marking rows[0], the deferred d1, lowers the first count to 2 and leaves the
// second at 1.
TEST_F(SpoolTest, CountsAndTheDeferredColumn) {
  spool("a", "d1", true);
  spool("a", "d2", true);
  spool("a", "plain");
  EXPECT_EQ(ints("SELECT deferred FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{1, 1, 0}));
  EXPECT_EQ(pending_count("p", root).value(), 3);
  EXPECT_EQ(pending_count_non_deferred("p", root).value(), 1);
  const auto rows = peek_all("p", root).value();
  ASSERT_TRUE(mark_delivered("p", {rows[0].id}, root));
  EXPECT_EQ(pending_count("p", root).value(), 2);
  EXPECT_EQ(pending_count_non_deferred("p", root).value(), 1);
}

TEST_F(SpoolTest, MarkDelivered) {
  spool("a", "first");
  spool("a", "second");
  const auto rows = peek_all("p", root).value();

  // An empty id list succeeds and marks nothing.
  ASSERT_TRUE(mark_delivered("p", {}, root));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second"}));

  // Ids without a row change nothing and are no error.
  ASSERT_TRUE(mark_delivered("p", {rows[0].id, 9999, -1}, root));
  EXPECT_EQ(bodies(), std::vector<std::string>{"second"});
  ASSERT_TRUE(mark_delivered("p", {rows[0].id}, root));
  EXPECT_EQ(bodies(), std::vector<std::string>{"second"});

  // An empty list does not even open the spool.
  ASSERT_TRUE(mark_delivered("fresh", {}, root));
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST_F(SpoolTest, AStoredRowsIdIsTheOneToMarkWhenItIsDoneWith) {
  spool("a", "before");
  // spool_message_row returns the id of the row it stored, which mark_delivered accepts directly;
  // the rows before and after it stay waiting.
  const auto kept = spool_message_row("p", "", "kept", root);
  ASSERT_TRUE(kept) << kept.error().message;
  spool("a", "after");
  ASSERT_TRUE(mark_delivered("p", {*kept}, root));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"before", "after"}));
  // This insert form writes the flag as well.
  EXPECT_TRUE(fs::exists(common::perch_dir("p").value() / ".has-messages"));
}

TEST_F(SpoolTest, InsertWritesTheFlagInTheTargetsPerchDirectory) {
  // The flag lives in perch_dir(id), not under the spool root.
  const fs::path flag = perch_dir("p").value() / ".has-messages";
  EXPECT_FALSE(fs::exists(flag));
  spool("a", "one");
  ASSERT_TRUE(fs::is_regular_file(flag));
  // Each insert rewrites the flag as an empty file, so the leftover text is gone after the next
  // insert, here a deferred one.
  ASSERT_TRUE(util::write_file(flag, "leftover"));
  spool("a", "two", true);
  EXPECT_EQ(util::read_file(flag).value(), "");
  // Draining leaves the flag alone.
  ASSERT_TRUE(drain_all("p", root));
  EXPECT_TRUE(fs::exists(flag));
}

TEST_F(SpoolTest, TheFlagGoesBelowTheDataHomeWhateverTheRoot) {
  test::TempDir other;
  // With a root outside the data home, the spool file goes under that root but the flag does not
  // follow it.
  ASSERT_TRUE(spool_message("p", "a", "x", other.path()));
  EXPECT_TRUE(fs::exists(other.path() / "p" / "spool.db"));
  EXPECT_FALSE(fs::exists(other.path() / "p" / ".has-messages"));
  // The perch directory under the data home does not exist: the flag is
  // skipped without a word.
  EXPECT_FALSE(fs::exists(perch_dir("p").value()));
  // Once the perch directory exists under the data home, the next insert writes the flag there.
  fs::create_directories(perch_dir("p").value());
  ASSERT_TRUE(spool_message("p", "a", "y", other.path()));
  EXPECT_TRUE(fs::exists(perch_dir("p").value() / ".has-messages"));
}

TEST_F(SpoolTest, NonAsciiDataHomesAndPerchIdsNameTheRightFiles) {
  // SQLite takes UTF-8 file names; the directories are made from the same text.
  env.set("VORQ_HOME", util::to_utf8(home() / util::u8path("d\xC3\xA4t\xC3\xA4 home")));
  const fs::path r = vurnery_dir().value();
  const std::string id = "p\xC3\xA9rch-\xE6\x9D\xB1";
  ASSERT_TRUE(spool_message(id, "a", "x", r));
  EXPECT_TRUE(fs::is_regular_file(r / util::u8path(id) / "spool.db"));
  EXPECT_TRUE(fs::is_regular_file(perch_dir(id).value() / ".has-messages"));
  EXPECT_EQ(drain_all(id, r).value(), std::vector<std::string>{"__REPLY_TO__:a\nx"});
}

// ---- the database file ----

TEST_F(SpoolTest, OpenSetsUpTheTableWalAndBusyTimeout) {
  auto db = open_spool("p", root);
  ASSERT_TRUE(db) << db.error().message;
  auto text = [&](const char* q) { return test::first_text(*db, q); };
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text("PRAGMA synchronous"), "1");  // NORMAL
  // The table as other versions wrote it; the indexes only beside it.
  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'messages'"), kMessagesTable);
  // Exactly two indexes belong to the table, listed by name.
  EXPECT_EQ(text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = "
                 "'index' AND tbl_name = 'messages' ORDER BY name)"),
            "messages_expiring messages_waiting");
  // Rows of EXPLAIN QUERY PLAN carry their description in column 3; the query for waiting rows
  // must use the messages_waiting index.
  std::string plan;
  auto explain =
      db->prepare("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE delivered = 0").value();
  while (explain.step().value()) plan += explain.get_text(3).value() + "; ";
  EXPECT_NE(plan.find("messages_waiting"), std::string::npos) << plan;
  EXPECT_TRUE(fs::is_directory(root / "p"));
}

TEST_F(SpoolTest, ReopeningKeepsTheTableAndAcceptsEveryInsertForm) {
  // Opening a second time must not fail on the existing table.
  ASSERT_TRUE(open_spool("p", root));
  ASSERT_TRUE(open_spool("p", root));
  auto db = raw();
  // Inserts that leave out ttl_seconds and deferred get the column defaults, so the first row
  // reads deferred 0.
  ASSERT_TRUE(db.execute(
      "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'x', 1, 0)"));
  ASSERT_TRUE(db.execute(
      "INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES ('a', 'y', 1, 0, 1)"));
  EXPECT_EQ(ints("SELECT deferred FROM messages ORDER BY id"), (std::vector<std::int64_t>{0, 1}));
  // A spool made before an index existed gets it at its next open.
  for (const char* index : {"messages_waiting", "messages_expiring"}) {
    // Each index in turn is dropped, and the next open_spool must create it again.
    ASSERT_TRUE(db.exec(("DROP INDEX " + std::string(index)).c_str()));
    ASSERT_TRUE(open_spool("p", root));
    EXPECT_EQ(ints("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" +
                   std::string(index) + "'"),
              std::vector<std::int64_t>{1});
  }
}

TEST_F(SpoolTest, AnOlderSpoolGainsTheNewColumns) {
  // Builds the older layout by hand: no delivered or deferred column, and one stored row.
  fs::create_directories(root / "p");
  {
    auto db = sql::Connection::open(db_file(), sql::open_readwrite | sql::open_create).value();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 1)"));
  }
  // The first open adds both columns with value 0, so the old row counts as waiting and ordinary.
  // The later deferred row is not counted as ordinary, and drain_all returns both rows in id
  // order.
  EXPECT_EQ(pending_count("p", root).value(), 1);
  EXPECT_EQ(ints("SELECT delivered FROM messages"), std::vector<std::int64_t>{0});
  EXPECT_EQ(ints("SELECT deferred FROM messages"), std::vector<std::int64_t>{0});
  spool("new", "later", true);
  EXPECT_EQ(pending_count_non_deferred("p", root).value(), 1);
  EXPECT_EQ(drain_all("p", root).value(),
            (std::vector<std::string>{"__REPLY_TO__:old\nkept", "__REPLY_TO__:new\nlater"}));
}

TEST_F(SpoolTest, RowsThatCannotBeReadAreLeftOutAndStayWaiting) {
  spool("a", "before");
  {
    auto db = raw();
    // Three rows the spool cannot read: a blob body, a body that is not valid UTF-8, and
    // created_at stored as text.
    ASSERT_TRUE(db.exec(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'00ff', 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', CAST(X'ff' AS TEXT), 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'late', 'soon')"));
  }
  spool("a", "after");

  // created_at as text spoils only the peek, which reads that column.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(drain_all("p", root).value(),
            (std::vector<std::string>{"__REPLY_TO__:a\nbefore", "__REPLY_TO__:a\nlate",
                                      "__REPLY_TO__:a\nafter"}));
  // Only readable rows are marked: before, late and after read 1, while the blob and the invalid
  // text stay 0.
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{1, 0, 0, 1, 1}));
  // Counting does not read the rows, so the unreadable ones still count.
  EXPECT_EQ(pending_count("p", root).value(), 2);
  // drain_one reports the unreadable oldest row instead of skipping it.
  auto one = drain_one("p", root);
  ASSERT_FALSE(one);
  // The oldest waiting row is the blob, so drain_one fails with kind failed.
  EXPECT_EQ(one.error().kind, ErrorKind::failed);
}

// ---- expiry ----

TEST_F(SpoolTest, ExpiredRowsAreNotCountedAndTheNextDrainOrPeekDeletesThem) {
  using Op = std::function<std::vector<std::string>(SpoolTest&)>;
  struct Case {
    const char* name;
    Op run;
  } cases[] = {
      {"peek_all", [](SpoolTest& t) { return t.bodies(); }},
      {"drain_all", [](SpoolTest& t) { return drain_all("p", t.root).value(); }},
      {"drain_non_deferred", [](SpoolTest& t) { return drain_non_deferred("p", t.root).value(); }},
      {"drain_one",
       [](SpoolTest& t) {
         auto one = drain_one("p", t.root).value();
         return one ? std::vector<std::string>{*one} : std::vector<std::string>{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear the table so each case starts from the same five rows.
    ASSERT_TRUE(raw().exec("DELETE FROM messages"));
    const std::int64_t now = util::now_secs();
    insert_raw("", "expired", now - 120, 60);
    insert_raw("", "expired-delivered", now - 120, 60, 0, 1);
    insert_raw("", "alive", now - 30, 60);
    insert_raw("", "zero-ttl", now - 100000, 0);
    insert_raw("", "negative-ttl", now - 100000, -5);

    // Three are waiting and unexpired: alive, zero-ttl and negative-ttl.
    EXPECT_EQ(pending_count("p", root).value(), 3);
    EXPECT_EQ(pending_count_non_deferred("p", root).value(), 3);
    // Counting purges nothing.
    EXPECT_EQ(ints("SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{5});

    const auto got = c.run(*this);
    EXPECT_TRUE(std::find(got.begin(), got.end(), "expired") == got.end());
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(ints("SELECT COUNT(*) FROM messages WHERE body LIKE 'expired%'"),
              std::vector<std::int64_t>{0});
    // Only the two expired rows were deleted, leaving three.
    EXPECT_EQ(ints("SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{3});
  }
}

// purge_expired works on an already open connection. Row a ran out 60 s ago and is deleted; b has
// 50 s left, and c has ttl 0 so its created_at of 0 does not matter.
TEST_F(SpoolTest, PurgeDeletesOnlyRowsWhoseLifetimeRanOut) {
  const std::int64_t now = util::now_secs();
  insert_raw("", "a", now - 120, 60);
  insert_raw("", "b", now - 10, 60);
  insert_raw("", "c", 0, 0);
  auto db = open_spool("p", root);
  ASSERT_TRUE(db);
  ASSERT_TRUE(purge_expired(*db));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"b", "c"}));
}

// ---- failures ----

// A trigger that makes every statement of one kind fail with "refused".
void refuse(sql::Connection& db, const char* when) {
  // RAISE(ABORT) fails the matching statement with the message refused, which then appears in the
  // spool's error text.
  const std::string sql =
      "CREATE TRIGGER refuse BEFORE "s + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
  ASSERT_TRUE(db.exec(sql.c_str()));
}

TEST_F(SpoolTest, AFailedInsertLeavesNoRowAndNoFlag) {
  auto db = raw();
  refuse(db, "INSERT ON messages");
  // Both insert forms fail with kind failed and carry the trigger's message.
  for (bool deferred : {false, true}) {
    auto r =
        deferred ? spool_message_deferred("p", "a", "x", root) : spool_message("p", "a", "x", root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::failed);
    EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{0});
  // No row was stored, and the flag was not written either.
  EXPECT_FALSE(fs::exists(perch_dir("p").value() / ".has-messages"));
}

TEST_F(SpoolTest, AFlagThatCannotBeWrittenLosesNothing) {
  // A directory named .has-messages makes writing the flag fail; the message is still stored and
  // the call still succeeds.
  fs::create_directories(perch_dir("p").value() / ".has-messages");
  ASSERT_TRUE(spool_message("p", "a", "kept", root));
  EXPECT_EQ(bodies(), std::vector<std::string>{"kept"});
}

TEST_F(SpoolTest, AFailedPurgeFailsTheDrainAndMarksNothing) {
  using Op = std::function<bool(const fs::path&)>;
  struct Case {
    const char* name;
    Op run;
  } cases[] = {
      {"peek_all", [](const fs::path& r) { return peek_all("p", r).has_value(); }},
      {"drain_all", [](const fs::path& r) { return drain_all("p", r).has_value(); }},
      {"drain_non_deferred",
       [](const fs::path& r) { return drain_non_deferred("p", r).has_value(); }},
      {"drain_one", [](const fs::path& r) { return drain_one("p", r).has_value(); }},
  };
  // One expired row forces every operation to purge, and one row waits. With DELETE refused, the
  // purge fails, the whole operation fails, including the peek, and neither row is marked.
  insert_raw("", "expired", util::now_secs() - 120, 60);
  spool("a", "waiting");
  auto db = raw();
  refuse(db, "DELETE ON messages");
  for (const auto& c : cases) {
    EXPECT_FALSE(c.run(root)) << c.name;
    EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<std::int64_t>{0, 0}))
        << c.name;
  }
}

TEST_F(SpoolTest, AFailedMarkInADrainMarksNothing) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> drain;
  } cases[] = {
      {"drain_all", [](const fs::path& r) { return drain_all("p", r).has_value(); }},
      {"drain_non_deferred",
       [](const fs::path& r) { return drain_non_deferred("p", r).has_value(); }},
      {"claim_waiting", [](const fs::path& r) { return claim_waiting("p", r).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases: drop any trigger left by the previous case and empty the table.
    ASSERT_TRUE(raw().exec("DROP TRIGGER IF EXISTS refuse; DELETE FROM messages"));
    spool("a", "one");
    spool("a", "two");
    spool("a", "three");
    const auto ids = ints("SELECT id FROM messages ORDER BY id");
    // Only the middle row's update is refused. The first row's mark comes before it, yet all three
    // still read 0 afterwards, so the first mark was undone along with the rest.
    const std::string trigger =
        "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(ids[1]) +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_TRUE(raw().exec(trigger.c_str()));

    EXPECT_FALSE(c.drain(root));
    EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 0, 0}));

    // Nothing was handed to anyone, so everything comes out of the next drain.
    ASSERT_TRUE(raw().exec("DROP TRIGGER refuse"));
    EXPECT_EQ(drain_all("p", root).value(),
              (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:a\ntwo",
                                        "__REPLY_TO__:a\nthree"}));
  }
}

// ---- claims: take, show, put back ----

TEST_F(SpoolTest, AClaimTakesTheOldestReadableRowsUpToItsLimit) {
  // In id order the rows are: d1 (deferred), one from b, an unreadable blob, two with no sender,
  // and three from c.
  spool("a", "d1", true);
  spool("b", "one");
  ASSERT_TRUE(
      raw().exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'00ff', 1)"));
  spool("", "two");
  spool("c", "three");
  const auto ids = ints("SELECT id FROM messages ORDER BY id");

  // Ordinary rows only, two at most: the unreadable row is stepped over and stays.
  EXPECT_EQ(claim_waiting("p", root, {.include_deferred = false, .limit = 2}).value(),
            (std::vector<ClaimedRow>{{ids[1], "__REPLY_TO__:b\none"}, {ids[3], "two"}}));
  // ids[1] and ids[3] are now delivered. The blob at ids[2] did not count towards the limit of two
  // and stays waiting.
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{0, 1, 0, 1, 0}));
  // No filter: the rest, deferred included, oldest first.
  EXPECT_EQ(
      claim_waiting("p", root).value(),
      (std::vector<ClaimedRow>{{ids[0], "__REPLY_TO__:a\nd1"}, {ids[4], "__REPLY_TO__:c\nthree"}}));
  // Nothing readable is left to claim.
  EXPECT_EQ(claim_waiting("p", root).value(), std::vector<ClaimedRow>{});
  EXPECT_EQ(pending_count("p", root).value(), 1);  // the unreadable row
}

TEST_F(SpoolTest, UnclaimPutsTakenRowsBackToWaiting) {
  spool("a", "one");
  spool("a", "two");
  spool("a", "three");
  // Claims one and two. unclaim then puts back two and ignores 9999, which names no row.
  const auto taken = claim_waiting("p", root, {.limit = 2}).value();
  ASSERT_EQ(taken.size(), 2u);
  ASSERT_TRUE(unclaim("p", {taken[1].id, 9999}, root));
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{1, 0, 0}));
  // A waiting row named again stays waiting; an empty list opens nothing.
  ASSERT_TRUE(unclaim("p", {taken[1].id}, root));
  ASSERT_TRUE(unclaim("fresh", {}, root));
  EXPECT_FALSE(fs::exists(root / "fresh"));
  // The put-back row comes out in id order, ahead of three, which was never claimed.
  EXPECT_EQ(drain_all("p", root).value(),
            (std::vector<std::string>{"__REPLY_TO__:a\ntwo", "__REPLY_TO__:a\nthree"}));
}

TEST_F(SpoolTest, HandOutKeepsRowsDeliveredOnlyWhenShowingThemWorked) {
  spool("a", "one");
  spool("a", "two");
  int calls = 0;
  // A show callback that reports failure; it counts its calls and checks that both rows arrive in
  // one call.
  const auto refuse_all = [&](const std::vector<ClaimedRow>& rows) {
    ++calls;
    EXPECT_EQ(rows.size(), 2u);
    return false;
  };
  // When show returns false, hand_out still succeeds: both rows are put back, returned is 2, and
  // show_failed reports the failure.
  auto r = hand_out("p", root, {}, refuse_all).value();
  EXPECT_EQ(r.returned, 2u);
  EXPECT_EQ(r.shown + r.stranded, 0u);
  EXPECT_TRUE(r.show_failed());
  EXPECT_EQ(pending_count("p", root).value(), 2);

  // A `show` that throws: the rows go back and the exception goes on.
  EXPECT_THROW(hand_out("p", root, {},
                        [](const std::vector<ClaimedRow>&) -> bool {
                          throw std::runtime_error("write failed");
                        }),
               std::runtime_error);
  // After the throw, both rows are waiting again.
  EXPECT_EQ(pending_count("p", root).value(), 2);

  std::vector<std::string> shown;
  // With limit 1 only the oldest row is handed out, and the callback's true keeps it delivered.
  r = hand_out("p", root, {.limit = 1}, [&](const std::vector<ClaimedRow>& rows) {
        for (const auto& row : rows) shown.push_back(row.text);
        return true;
      }).value();
  EXPECT_EQ(r.shown, 1u);
  EXPECT_FALSE(r.show_failed());
  EXPECT_EQ(shown, std::vector<std::string>{"__REPLY_TO__:a\none"});
  EXPECT_EQ(bodies(), std::vector<std::string>{"two"});

  // Nothing waiting: `show` is not asked.
  ASSERT_TRUE(drain_all("p", root));
  calls = 0;
  // With nothing waiting, show is never called, and an empty hand-out is not a failure.
  r = hand_out("p", root, {}, refuse_all).value();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(r.show_failed());
}

TEST_F(SpoolTest, AHandOutKeepsTheRowsItWroteAndPutsBackTheRest) {
  for (const char* body : {"one", "two", "three", "four"}) spool("a", body);
  std::vector<std::string> seen;
  // The output takes two lines, then fails.
  auto r = hand_out_rows("p", root, {.limit = 3}, [&](const std::vector<ClaimedRow>& rows) {
             for (const auto& row : rows) seen.push_back(row.text);
             return std::size_t{2};
           }).value();
  EXPECT_EQ(seen, (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:a\ntwo",
                                            "__REPLY_TO__:a\nthree"}));
  // The two rows written stay delivered and the third is returned to waiting; nothing is stranded,
  // but show_failed is true because not every row was written.
  EXPECT_EQ(r.shown, 2u);
  EXPECT_EQ(r.returned, 1u);
  EXPECT_EQ(r.stranded, 0u);
  EXPECT_TRUE(r.show_failed());
  // {1, 1, 0, 0}: three is back to waiting, and four was never claimed.
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{1, 1, 0, 0}));

  // What was put back comes first next time, in its order; nothing written
  // is handed out again.
  seen.clear();
  // This callback writes every row it gets, and three, which was put back, comes out before four.
  r = hand_out_rows("p", root, {}, [&](const std::vector<ClaimedRow>& rows) {
        for (const auto& row : rows) seen.push_back(row.text);
        return rows.size();
      }).value();
  EXPECT_EQ(seen, (std::vector<std::string>{"__REPLY_TO__:a\nthree", "__REPLY_TO__:a\nfour"}));
  EXPECT_EQ(r.shown, 2u);
  EXPECT_FALSE(r.show_failed());
  EXPECT_EQ(pending_count("p", root).value(), 0);
}

// A row the caller can never write out (too long for its road) is left
// out of the claim and deferred in the claim's own transaction: it never
// reads delivered, so no put-back, which a full disk could refuse, is
// needed to keep it.
TEST_F(SpoolTest, ARowTheClaimDefersIsNeverTakenAndWaitsForTheHooks) {
  for (const char* body : {"short", "LONG", "also short", "LONG too"}) spool("a", body);
  // too_long picks the rows the claim must defer.
  const auto too_long = [](const std::string& text) { return text.find("LONG") != text.npos; };
  std::vector<std::string> seen;
  const auto write = [&](const std::vector<ClaimedRow>& rows) {
    for (const auto& row : rows) seen.push_back(row.text);
    return rows.size();
  };
  // A batch connection, passed to the hand_out_rows form that takes a connection.
  auto db = open_spool_for_batches("p", root).value();
  const auto first =
      hand_out_rows(db, "p", root, {.include_deferred = false, .limit = 2, .defer_if = too_long},
                    write)
          .value();
  // The limit of 2 covers short and LONG: the deferred row counts towards the limit, so shown is 1
  // and also short waits for the next call. LONG was never delivered, so it is neither returned
  // nor stranded.
  EXPECT_EQ(first.shown, 1u);
  ASSERT_EQ(first.deferred.size(), 1u);
  EXPECT_EQ(first.deferred[0].text, "__REPLY_TO__:a\nLONG");
  EXPECT_EQ(first.returned + first.stranded, 0u);
  const auto rest =
      hand_out_rows("p", root, {.include_deferred = false, .defer_if = too_long}, write).value();
  EXPECT_EQ(rest.shown, 1u);
  EXPECT_EQ(rest.deferred.size(), 1u);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"__REPLY_TO__:a\nshort", "__REPLY_TO__:a\nalso short"}));
  // short and also short are delivered; both LONG rows still wait, now with deferred = 1.
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{1, 0, 1, 0}));
  EXPECT_EQ(ints("SELECT deferred FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{0, 1, 0, 1}));
  // A hook's claim, deferred rows included, takes them whole.
  const auto hooks = claim_waiting("p", root).value();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[1].text, "__REPLY_TO__:a\nLONG too");
}

// ---- history ----

TEST_F(SpoolTest, ADayOfHistoryStaysAndOlderDeliveredRowsGo) {
  // Rows from two days and from one hour back, all with ttl 0 so that expiry does not apply; only
  // history removal can delete them.
  const std::int64_t now = util::now_secs();
  const std::int64_t two_days = 2 * 24 * 60 * 60;
  insert_raw("a", "old, delivered", now - two_days, 0, 0, 1);
  insert_raw("a", "old, waiting", now - two_days, 0, 1, 0);
  insert_raw("a", "an hour ago, delivered", now - 3600, 0, 0, 1);
  spool("a", "new");
  const auto bodies_in_table = [&] {
    std::vector<std::string> out;
    auto db = raw();
    auto stmt = db.prepare("SELECT body FROM messages ORDER BY id").value();
    while (stmt.step().value()) out.push_back(stmt.get_text(0).value());
    return out;
  };

  // Counting and peeking change nothing.
  EXPECT_EQ(pending_count("p", root).value(), 2);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"old, waiting", "new"}));
  // Counting and peeking left all four rows in the table.
  EXPECT_EQ(bodies_in_table().size(), 4u);

  // A claim removes what was delivered more than a day ago; a waiting row
  // stays however old, and is handed out.
  EXPECT_EQ(drain_non_deferred("p", root).value(), std::vector<std::string>{"__REPLY_TO__:a\nnew"});
  // The ordinary drain took only new and removed the two-day-old delivered row. It kept the
  // deferred old row and the hour-old delivered one.
  EXPECT_EQ(bodies_in_table(),
            (std::vector<std::string>{"old, waiting", "an hour ago, delivered", "new"}));
  // drain_all hands out the deferred old row. Its age is measured from created_at, so the
  // following claim removes it at once.
  EXPECT_EQ(drain_all("p", root).value(), std::vector<std::string>{"__REPLY_TO__:a\nold, waiting"});
  // Handed out now, it was stored two days ago: the next claim removes it.
  EXPECT_EQ(drain_all("p", root).value(), std::vector<std::string>{});
  EXPECT_EQ(bodies_in_table(), (std::vector<std::string>{"an hour ago, delivered", "new"}));
}

TEST_F(SpoolTest, AClaimToldToLeaveTheHistoryRemovesNothing) {
  // A later batch of a long hand-out: it takes its row, and the history
  // older than a day waits for the next ordinary claim.
  insert_raw("a", "old, delivered", util::now_secs() - 2 * 24 * 60 * 60, 0, 0, 1);
  spool("a", "one");
  spool("a", "two");
  // With remove_history false, the two-day-old delivered row survives this claim (3 rows). The
  // next ordinary drain removes it (2 rows).
  EXPECT_EQ(claim_waiting("p", root, {.limit = 1, .remove_history = false}).value().size(), 1u);
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{3});
  EXPECT_EQ(drain_all("p", root).value(), std::vector<std::string>{"__REPLY_TO__:a\ntwo"});
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages"), std::vector<std::int64_t>{2});
}

TEST_F(SpoolTest, AHandOutPutsBackARowRemovedWhileItWasOut) {
  // Waiting for two days, then handed out: old enough for another claim to
  // remove it while this one is still writing it.
  const std::int64_t stored = util::now_secs() - 2 * 24 * 60 * 60;
  // Stored as deferred, two days ago.
  insert_raw("a", "old news", stored, 0, 1);
  const auto id = ints("SELECT id FROM messages").front();
  spool("b", "later");
  // Inside show, a second drain removes the claimed row as old delivered history; show then
  // reports failure.
  const auto r = hand_out("p", root, {.limit = 1}, [&](const std::vector<ClaimedRow>& rows) {
    EXPECT_EQ(rows, (std::vector<ClaimedRow>{{id, "__REPLY_TO__:a\nold news"}}));
    // Another process's claim, meanwhile.
    EXPECT_EQ(drain_non_deferred("p", root).value(),
              std::vector<std::string>{"__REPLY_TO__:b\nlater"});
    EXPECT_EQ(ints("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(id)),
              std::vector<std::int64_t>{0});
    return false;  // the output failed
  });
  // hand_out re-inserts the removed row, counting it as returned and stranding nothing.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->returned, 1u);
  EXPECT_EQ(r->stranded, 0u);
  // Back as it was: same id, sender, body, time and kind, waiting.
  EXPECT_EQ(peek_all("p", root).value(),
            (std::vector<SpooledMessage>{{id, "a", "old news", stored}}));
  // The re-inserted row keeps deferred = 1 as well.
  EXPECT_EQ(ints("SELECT deferred FROM messages WHERE id = " + std::to_string(id)),
            std::vector<std::int64_t>{1});
  EXPECT_EQ(drain_all("p", root).value(), std::vector<std::string>{"__REPLY_TO__:a\nold news"});
}

// ---- the log ----

// The log of a spool, as its connections leave it.
std::uintmax_t log_size(const fs::path& db_file) {
  // A missing -wal file counts as size 0.
  std::error_code ec;
  const auto size = fs::file_size(fs::path(db_file).concat("-wal"), ec);
  return ec ? 0 : size;
}

TEST_F(SpoolTest, TheLogIsCopiedOnceItHasGrownAndNeverHoldsUpAWriter) {
  // Each connection that opens an idle spool reads its log whole, so the
  // log must not grow with the spool's history.
  constexpr std::uintmax_t kBound = 1024 * 1024;
  // 300 inserts, with a drain after every 50th message (50, 100, and so on up to 300); the log
  // must stay under 1 MiB after each insert.
  for (int n = 0; n < 300; ++n) {
    spool("a", "message " + std::to_string(n));
    if (n % 50 == 49) {
      ASSERT_TRUE(drain_all("p", root));
    }
    ASSERT_LT(log_size(db_file()), kBound) << "after " << n + 1 << " messages";
  }

  // A reader in the middle of a read keeps the log from being copied; the
  // writers do not wait for it and the log is copied once the reader is done.
  // A writer that waited would wait out the whole busy time-out (5 s) at each
  // of its tries, some fifty of them here: minutes, where the writes take
  // milliseconds.
  {
    // An open read transaction with a statement part-way through holds the log in place.
    auto reader = sql::Connection::open(db_file(), sql::open_readwrite).value();
    ASSERT_TRUE(reader.exec("BEGIN"));
    auto stmt = reader.prepare("SELECT body FROM messages").value();
    ASSERT_TRUE(stmt.step().value());
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 100; ++n) spool("b", "beside a reader " + std::to_string(n));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
        << "the writes waited for the reader";
  }
  // Writes after the reader has finished let the log be copied back under the bound.
  for (int n = 0; n < 30; ++n) spool("c", "after the reader " + std::to_string(n));
  EXPECT_LT(log_size(db_file()), kBound);
  // 100 rows written beside the reader plus 30 after it; the first 300 were all drained by the
  // last drain, after message 300.
  EXPECT_EQ(pending_count("p", root).value(), 130);
}

TEST_F(SpoolTest, BatchesOnOneConnectionGrowTheLogAndItsEndCopiesIt) {
  // Claim after claim on one connection: the log is not copied at the
  // usual size (each copy flushes both files), but once, at the end.
  constexpr std::uintmax_t kUsualFrames = 64;
  // A log frame is a 4096-byte page plus a 24-byte frame header.
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  {
    // 2000 rows of about 2 KB each in one transaction, then a TRUNCATE checkpoint empties the log
    // before the batches begin.
    auto fill = raw();
    ASSERT_TRUE(fill.exec("BEGIN"));
    for (int n = 0; n < 2000; ++n) {
      ASSERT_TRUE(
          fill.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, ?2)",
                       {std::string(2000, 'x') + std::to_string(n), util::now_secs()}));
    }
    ASSERT_TRUE(fill.exec("COMMIT"));
    ASSERT_TRUE(fill.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  ASSERT_EQ(log_size(db_file()), 0u);
  auto db = open_spool_for_batches("p", root).value();
  const auto take = [](const std::vector<ClaimedRow>& rows) { return rows.size(); };
  std::size_t shown = 0;
  // Claims of 8 rows on the batch connection repeat until the log exceeds 72 frames, 8 past the
  // usual copy point. The 2000 cap fails the test if the log never grows that far.
  while (log_size(db_file()) <= (kUsualFrames + 8) * kFrameBytes) {
    ASSERT_LT(shown, 2000u) << "the log never grew past its usual size";
    shown += hand_out_rows(db, "p", root, {.limit = 8}, take).value().shown;
  }
  // end_batches copies the log back and leaves it at size 0.
  end_batches(db);
  EXPECT_EQ(log_size(db_file()), 0u);
  // pending_count on the same connection sees 2000 minus the rows shown.
  EXPECT_EQ(pending_count(db).value(), static_cast<std::int64_t>(2000 - shown));
}

TEST_F(SpoolTest, ACommitOutlivesAProcessThatDiesHoldingItsConnection) {
  const fs::path helper = test::bin_path("spool_writer");
  // The helper's write-and-die mode must exit with status 7. Afterwards, all 20 rows from dying-0
  // to dying-19 must read back in order.
  ASSERT_EQ(test::run_child(helper, {"write-and-die", util::to_utf8(root), "p", "dying", "20"}), 7);
  std::vector<std::string> want;
  for (int n = 0; n < 20; ++n) want.push_back("dying-" + std::to_string(n));
  EXPECT_EQ(bodies(), want);
}

// A second connection holding the write lock, as another process would.
class HeldWriteLock {
 public:
  // BEGIN IMMEDIATE takes the write lock at once and holds it until release commits.
  explicit HeldWriteLock(const fs::path& db_file)
      : db_(sql::Connection::open(db_file, sql::open_readwrite).value()) {
    db_.exec("BEGIN IMMEDIATE").value();
  }
  void release() { db_.exec("COMMIT").value(); }

 private:
  sql::Connection db_;
};

TEST_F(SpoolTest, ADrainMeetingAHeldWriteLockMarksNothingAndSaysBusy) {
  spool("a", "one");
  spool("a", "two");
  HeldWriteLock lock(db_file());
  // claim_waiting needs the write lock, so it has to wait for this one.
  const auto start = std::chrono::steady_clock::now();
  auto r = claim_waiting("p", root);
  // It waited out the busy time-out before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  ASSERT_FALSE(r);
  // The error kind is busy, and the held lock kept every row waiting.
  EXPECT_EQ(r.error().kind, ErrorKind::busy) << r.error().message;
  lock.release();
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(drain_all("p", root).value().size(), 2u);
}

TEST_F(SpoolTest, PuttingRowsBackWaitsOutALockLongerThanTheBusyTimeout) {
  spool("a", "one");
  std::optional<HeldWriteLock> lock;
  std::thread releaser;
  // The output fails while another connection holds the write lock for 7 s.
  const auto r = hand_out("p", root, {}, [&](const std::vector<ClaimedRow>&) {
    // The lock is taken inside show, after the claim, so only the put-back meets it. It is held
    // for 7 s, longer than the 5 s busy timeout, yet the row still comes back.
    lock.emplace(db_file());
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(7));
      lock->release();
    });
    return false;
  });
  // The releaser thread must finish before its captured lock goes out of scope.
  releaser.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->returned, 1u);
  EXPECT_EQ(r->stranded, 0u);
  EXPECT_EQ(bodies(), std::vector<std::string>{"one"});
}

TEST_F(SpoolTest, AFailedMarkInDrainOneMarksNothing) {
  spool("a", "one");
  auto db = raw();
  refuse(db, "UPDATE ON messages");
  // With every UPDATE refused, drain_one fails and its row stays unmarked.
  EXPECT_FALSE(drain_one("p", root));
  EXPECT_EQ(ints("SELECT delivered FROM messages"), std::vector<std::int64_t>{0});
}

TEST_F(SpoolTest, MarkDeliveredIsAllOrNothing) {
  spool("a", "one");
  spool("a", "two");
  spool("a", "three");
  const auto ids = ints("SELECT id FROM messages ORDER BY id");
  const std::string trigger =
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(ids[1]) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END";
  ASSERT_TRUE(raw().exec(trigger.c_str()));
  // The middle id's update is refused, so none of the three rows is marked.
  auto r = mark_delivered("p", {ids[0], ids[1], ids[2]}, root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::failed);
  EXPECT_EQ(ints("SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::int64_t>{0, 0, 0}));
  // The discarded transaction holds no lock: the spool takes writes at once.
  spool("a", "four");
}

// Every operation of the spool, as "did it fail with this kind".
std::vector<std::pair<const char*, std::optional<ErrorKind>>> every_operation(
    std::string_view id, const fs::path& root) {
  // Maps a result to nullopt on success or to its error kind on failure. The operations run once
  // each, in list order, against the same id and root. mark_delivered and unclaim get id 1, so
  // they have to open the spool.
  auto kind = [](const auto& r) -> std::optional<ErrorKind> {
    if (r) return std::nullopt;
    return r.error().kind;
  };
  return {
      {"open_spool", kind(open_spool(id, root))},
      {"spool_message", kind(spool_message(id, "a", "x", root))},
      {"spool_message_deferred", kind(spool_message_deferred(id, "a", "x", root))},
      {"pending_count", kind(pending_count(id, root))},
      {"pending_count_non_deferred", kind(pending_count_non_deferred(id, root))},
      {"peek_all", kind(peek_all(id, root))},
      {"drain_one", kind(drain_one(id, root))},
      {"drain_all", kind(drain_all(id, root))},
      {"drain_non_deferred", kind(drain_non_deferred(id, root))},
      {"mark_delivered", kind(mark_delivered(id, {1}, root))},
      {"claim_waiting", kind(claim_waiting(id, root))},
      {"unclaim", kind(unclaim(id, {1}, root))},
      {"hand_out", kind(hand_out(id, root, {}, [](const auto&) { return true; }))},
  };
}

TEST_F(SpoolTest, AnInvalidPerchIdTouchesNothing) {
  const fs::path fresh = home() / "fresh-root";
  // Empty, dot, parent, slash, backslash, drive-like and absolute ids must each give bad_perch_id
  // from every operation, whether or not the root exists.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:x", "../escape", "/abs", "x/"}) {
    for (const auto& root_dir : {root, fresh}) {
      for (const auto& [op, kind] : every_operation(id, root_dir)) {
        EXPECT_EQ(kind, ErrorKind::bad_perch_id) << op << " '" << id << "'";
      }
    }
  }
  // Nothing was created under root, under the fresh root, or by ../escape beside them.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(home() / "escape"));
}

TEST_F(SpoolTest, APerchDirectoryThatCannotBeMadeIsAFileSystemError) {
  // A plain file sits where the perch directory belongs. Every operation reports data_home, and
  // the file keeps its text.
  ASSERT_TRUE(util::write_file(root / "p", "a file where the perch belongs"));
  for (const auto& [op, kind] : every_operation("p", root)) {
    EXPECT_EQ(kind, ErrorKind::data_home) << op;
  }
  EXPECT_EQ(util::read_file(root / "p").value(), "a file where the perch belongs");
}

TEST_F(SpoolTest, ABadSpoolFileIsADatabaseErrorAndStaysAsItWas) {
  // A real spool with its header scribbled over.
  spool("a", "x");
  // The checkpoint moves all content into the main file, so the copy is a full database whose
  // first 100 bytes, the header, are then overwritten.
  ASSERT_TRUE(raw().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::string spoiled = util::read_file(db_file()).value();
  std::fill_n(spoiled.begin(), 100, 'Z');

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "this is not a database\n"},
      {"zeros", std::string(4096, '\0')},
      {"header only", std::string("SQLite format 3\0", 16) + std::string(84, '\xff')},
      {"spoiled header", spoiled},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "p");
    fs::create_directories(root / "p");
    ASSERT_TRUE(util::write_file(db_file(), c.bytes));
    for (const auto& [op, kind] : every_operation("p", root)) {
      // Every operation must fail with kind failed. For mark_delivered and unclaim a success
      // appears as a mismatched kind, and for the others as an added failure.
      if (std::string_view(op) == "mark_delivered" || std::string_view(op) == "unclaim" || kind) {
        EXPECT_EQ(kind, ErrorKind::failed) << c.name << ": " << op;
      } else {
        ADD_FAILURE() << c.name << ": " << op << " succeeded";
      }
    }
    // No operation rewrote the bad file.
    EXPECT_EQ(util::read_file(db_file()).value(), c.bytes) << c.name;
  }

  // A directory in place of the file.
  fs::remove_all(root / "p");
  // create_directories makes spool.db itself a directory.
  fs::create_directories(db_file());
  for (const auto& [op, kind] : every_operation("p", root)) {
    EXPECT_EQ(kind, ErrorKind::failed) << "directory: " << op;
  }
}

// ---- several processes at once ----

TEST_F(SpoolTest, ConcurrentWritersAndOneDrainerLoseAndRepeatNothing) {
  // Eight writer processes of 200 messages each and one drainer, all run from the spool_writer
  // helper.
  constexpr int kWriters = 8;
  constexpr int kEach = 200;
  const fs::path helper = test::bin_path("spool_writer");
  const std::string r = util::to_utf8(root);
  const std::string go = util::to_utf8(home() / "go");
  const std::string stop = util::to_utf8(home() / "stop");
  const fs::path drained_file = home() / "drained";

  // Each entry stays -1 until its thread stores the child's exit status.
  std::vector<int> writer_status(kWriters, -1);
  int drainer_status = -1;
  std::thread drainer([&] {
    drainer_status =
        test::run_child(helper, {"drain", r, "p", util::to_utf8(drained_file), stop, go});
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      writer_status[w] = test::run_child(
          helper, {"write", r, "p", "w" + std::to_string(w), std::to_string(kEach), go});
    });
  }
  // All nine start together once every process is up and waiting.
  test::open_gate(home() / "go", kWriters + 1, std::chrono::seconds(60));
  for (auto& t : writers) t.join();
  // The stop file is written only after every writer has exited, and tells the drainer to finish.
  EXPECT_TRUE(util::write_file(home() / "stop", ""));
  drainer.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(writer_status[w], 0) << "writer " << w;
  ASSERT_EQ(drainer_status, 0);

  // Every message is in the table exactly once.
  std::multiset<std::string> stored;
  {
    auto db = raw();
    auto stmt = db.prepare("SELECT from_id, body FROM messages").value();
    while (stmt.step().value()) {
      const std::string from = stmt.get_text(0).value();
      const std::string body = stmt.get_text(1).value();
      // Each body begins with its sender and a dash; for example, w3-17 comes from w3.
      EXPECT_EQ(body.rfind(from + "-", 0), 0u) << from << " " << body;
      stored.insert(body);
    }
  }
  std::set<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kEach; ++n) want.insert("w" + std::to_string(w) + "-" + std::to_string(n));
  }
  EXPECT_EQ(stored.size(), want.size());
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);

  // The drainer got each row at most once, and exactly the rows now delivered.
  const std::string out = util::read_file(drained_file).value();
  std::set<std::string> handed;
  size_t count = 0;
  // The drained file holds NUL-terminated texts, each __REPLY_TO__:<sender>, a newline and the
  // body. The sender is checked against the body's text up to its dash.
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = out.substr(start, end - start);
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_TRUE(want.contains(text.substr(nl + 1))) << text;
    EXPECT_EQ(text.substr(0, nl),
              "__REPLY_TO__:" + text.substr(nl + 1, text.find('-', nl) - nl - 1));
    handed.insert(text);
    ++count;
    start = end + 1;
  }
  // No text was handed out twice, and there are exactly as many delivered rows as texts.
  EXPECT_EQ(handed.size(), count) << "a row was handed out twice";
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages WHERE delivered = 1"),
            std::vector<std::int64_t>{static_cast<std::int64_t>(count)});
  // The drainer's last pass ran after every writer had finished.
  EXPECT_EQ(count, want.size());
}

TEST_F(SpoolTest, ConcurrentClaimsHandEachRowOutOnce) {
  // Eight processes take rows from one spool at once, in batches of
  // different sizes; every row must come out exactly once.
  constexpr int kRows = 2000;
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int n = 0; n < kRows; ++n) {
      ASSERT_TRUE(
          db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('w', ?1, ?2)",
                     {"m-" + std::to_string(n), util::now_secs()}));
    }
    ASSERT_TRUE(db.exec("COMMIT"));
  }
  // Eight claimers with batch limits from 1 to all.
  const std::vector<std::string> limits = {"1", "1", "2", "3", "7", "50", "300", "all"};
  const fs::path helper = test::bin_path("spool_writer");
  const std::string go = util::to_utf8(home() / "go");
  std::vector<int> status(limits.size(), -1);
  std::vector<std::thread> claimers;
  for (std::size_t k = 0; k < limits.size(); ++k) {
    claimers.emplace_back([&, k] {
      status[k] =
          test::run_child(helper, {"claim", util::to_utf8(root), "p", limits[k],
                                   util::to_utf8(home() / ("out-" + std::to_string(k))), go});
    });
  }
  test::open_gate(home() / "go", limits.size(), std::chrono::seconds(60));
  ASSERT_TRUE(util::exists(home() / "go"));
  for (auto& t : claimers) t.join();

  std::map<std::string, int> times;
  std::size_t busy_claimers = 0;
  for (std::size_t k = 0; k < limits.size(); ++k) {
    EXPECT_EQ(status[k], 0) << "claimer " << k;
    const std::string out = util::read_file(home() / ("out-" + std::to_string(k))).value();
    std::size_t got = 0;
    // Each output file holds NUL-terminated texts; times counts how often each text appears across
    // all claimers.
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
      ++times[out.substr(at, end - at)];
      ++got;
    }
    busy_claimers += got > 0;
  }
  // How the rows spread over the claimers is only printed; the checks below cover the totals.
  std::printf("[ claims ] %zu of %zu claimers got rows\n", busy_claimers, limits.size());
  // There are 2000 distinct texts, each seen exactly once, and all 2000 rows are delivered.
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kRows));
  for (const auto& [text, n] : times) {
    EXPECT_EQ(n, 1) << text << " handed out " << n << " times";
    EXPECT_TRUE(text.starts_with("__REPLY_TO__:w\nm-")) << text;
  }
  EXPECT_EQ(ints("SELECT COUNT(*) FROM messages WHERE delivered = 1"),
            std::vector<std::int64_t>{kRows});
}

// ---- the sqlite3 shell as a second program on the same file ----

TEST_F(SpoolTest, TheSqliteShellSeesTheSameSpool) {
  const fs::path shell = test::find_on_path("sqlite3");
  // Skipped when no sqlite3 shell is on PATH.
  if (shell.empty()) GTEST_SKIP() << "no sqlite3 shell on PATH";
  spool("vurn", "from vurn", true);
  const std::string db = util::to_utf8(db_file());
  auto run = [&](const std::string& command) {
    const auto r = test::run_process(shell, {db, command});
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.out;
  };

  // .schema prints the table's stored text, a semicolon, then the index statements.
  EXPECT_EQ(run(".schema messages"), kMessagesTable + ";\n"s + kMessagesIndexes);
  // The shell separates columns with |, showing the vurn row as deferred and waiting.
  EXPECT_EQ(run("SELECT from_id, body, deferred, delivered FROM messages"), "vurn|from vurn|1|0\n");

  run("INSERT INTO messages (from_id, body, created_at) VALUES "
      "('shell', 'hello from the shell', CAST(strftime('%s', 'now') AS INTEGER))");
  // The shell's insert gets deferred 0 by default, so it is the one ordinary waiting row; the vurn
  // row is deferred.
  EXPECT_EQ(pending_count_non_deferred("p", root).value(), 1);
  EXPECT_EQ(drain_all("p", root).value(),
            (std::vector<std::string>{"__REPLY_TO__:vurn\nfrom vurn",
                                      "__REPLY_TO__:shell\nhello from the shell"}));
  // The shell sees both rows marked by drain_all.
  EXPECT_EQ(run("SELECT COUNT(*) FROM messages WHERE delivered = 1"), "2\n");
}

}  // namespace
}  // namespace vurn::common
