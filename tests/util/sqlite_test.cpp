/*
 * Checks the sqlite wrapper. Connection opens a file and runs statements with bound values, and
 * Statement reads the results. Every failure comes back as an error value carrying SQLite's
 * message. The fixture opens t.db in a fresh temporary folder and creates table t with an integer
 * key k, an untyped column v and a text column w that defaults to 'x'. query_row runs a statement
 * and passes only its first row to a reader, returning an empty result when there is no row.
 */
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_env.h"
#include "util/fs.h"

namespace vurn::util::sqlite {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each test gets a new folder and database; db is optional so a test can close or destroy the
// connection early.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir.path() / "t.db", open_readwrite | open_create);
    ASSERT_TRUE(c) << c.error().message;
    db.emplace(std::move(*c));
    ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v, w TEXT NOT NULL DEFAULT 'x')"));
  }
  TempDir dir;
  std::optional<Connection> db;
};

TEST_F(SqliteTest, ValuesTravelAsParametersAndComeBackUnchanged) {
  using namespace std::string_literals;
  // Each text would break or change a statement if spliced into its SQL: a quote with a DROP,
  // parameter markers, an embedded NUL, line breaks and UTF-8.
  const std::string texts[] = {
      ""s,
      "plain"s,
      "it's a quote'); DROP TABLE t; --"s,
      "?1 and :name and $x"s,
      "nul\0inside"s,
      "line\nbreaks\r\n"s,
      "caf\xC3\xA9 \xF0\x9F\x90\xA6"s,
  };
  for (const auto& text : texts) {
    // Cleared each round so key 1 is free again.
    ASSERT_TRUE(db->execute("DELETE FROM t"));
    auto n = db->execute("INSERT INTO t (k, v) VALUES (?1, ?2)", {1, text});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
    auto back = db->query_row("SELECT v FROM t WHERE k = ?1", {1},
                              [](const Statement& s) { return s.get_text(0); });
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, text);
  }
  auto tables = db->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'", {},
                              [](const Statement& s) { return s.get_int64(0); });
  // The table still exists, so none of the texts ran as SQL.
  EXPECT_EQ(tables.value(), 1);
}

TEST_F(SqliteTest, IntegersAndNullKeepTheirStorageClass) {
  const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(),
                               std::int64_t{std::numeric_limits<std::uint32_t>::max()}};
  std::int64_t k = 0;
  // Keys run 1 to 5 for the integers and 6 for NULL, so ORDER BY k reads them back in this order.
  for (std::int64_t v : ints)
    ASSERT_TRUE(db->execute("INSERT INTO t (k, v) VALUES (?1, ?2)", {++k, v}));
  ASSERT_TRUE(db->execute("INSERT INTO t (k, v) VALUES (?1, ?2)", {++k, nullptr}));

  auto stmt = db->prepare("SELECT v FROM t ORDER BY k");
  ASSERT_TRUE(stmt);
  for (std::int64_t v : ints) {
    ASSERT_TRUE(stmt->step().value());
    // The int64 extremes and 4,294,967,295 all stay integers rather than becoming reals or text.
    EXPECT_EQ(stmt->column_type(0), Type::integer);
    EXPECT_EQ(stmt->get_int64(0).value(), v);
  }
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_type(0), Type::null);
  // A NULL column yields neither an integer nor a text.
  EXPECT_FALSE(stmt->get_int64(0));
  EXPECT_FALSE(stmt->get_text(0));
  // After the last row, step yields false rather than an error.
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(SqliteTest, AnEmptyTextIsATextNotNull) {
  // An empty string_view goes in as empty text; w is NOT NULL, so a NULL would have made the
  // insert fail.
  ASSERT_TRUE(db->execute("INSERT INTO t (k, v, w) VALUES (1, 0, ?1)", {std::string_view()}));
  auto type = db->query_row("SELECT typeof(w) FROM t", {},
                            [](const Statement& s) { return s.get_text(0); });
  EXPECT_EQ(type.value(), "text");
}

TEST_F(SqliteTest, TypedGettersRefuseOtherStorageClasses) {
  // '12' stays text because v has no declared type.
  ASSERT_TRUE(db->execute("INSERT INTO t (k, v) VALUES (1, '12')"));
  auto stmt = db->prepare("SELECT v, k FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  // get_int64 does not convert text, and get_text(1) refuses the integer key; columns 2 and -1 are
  // out of range and fail too.
  EXPECT_FALSE(stmt->get_int64(0));
  EXPECT_EQ(stmt->get_text(0).value(), "12");
  EXPECT_FALSE(stmt->get_text(1));
  EXPECT_FALSE(stmt->get_int64(2));
  EXPECT_FALSE(stmt->get_text(-1));
}

TEST_F(SqliteTest, QueryRowReadsTheFirstRowOnly) {
  auto none =
      db->query_row("SELECT k FROM t", {}, [](const Statement& s) { return s.get_int64(0); });
  // No row is a success holding an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(db->exec("INSERT INTO t (k, v) VALUES (5, 'a'), (7, 'b')"));
  auto first = db->query_row("SELECT k FROM t ORDER BY k DESC", {},
                             [](const Statement& s) { return s.get_int64(0); });
  // Two rows match, and only the first in DESC order, 7, reaches the reader.
  EXPECT_EQ(first.value(), 7);

  // The reader's own error reaches the caller.
  auto wrong =
      db->query_row("SELECT v FROM t", {}, [](const Statement& s) { return s.get_int64(0); });
  // v holds text, so get_int64 fails inside the reader, and that failure is what query_row
  // returns.
  EXPECT_FALSE(wrong);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesMessage) {
  auto syntax = db->prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos)
      << syntax.error().message;

  ASSERT_TRUE(db->execute("INSERT INTO t (k, v) VALUES (1, 1)"));
  // Key 1 already exists, so the bound insert breaks the primary key.
  auto dup = db->execute("INSERT INTO t (k, v) VALUES (?1, 2)", {1});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos)
      << dup.error().message;
  EXPECT_NE(dup.error().code, 0);

  auto exec = db->exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_NE(exec.error().message.find("no such table: missing"), std::string::npos);

  // Two values for a statement with one parameter is an error; the extra value is not dropped
  // without notice.
  auto too_many = db->execute("SELECT ?1", {1, 2});
  EXPECT_FALSE(too_many);
}

TEST(SqliteOpen, FailuresAreValues) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path file;
    int flags;
  } cases[] = {
      {"missing file, read-only", dir.path() / "absent.db", open_readonly},
      {"missing file, no create", dir.path() / "absent.db", open_readwrite},
      {"missing directory", dir.path() / "no" / "such" / "x.db", open_readwrite | open_create},
      {"a directory", dir.path(), open_readwrite | open_create},
  };
  // A missing file opened read-only or without create, a file in missing folders, and a folder
  // itself must each fail, at open or at the first read.
  for (const auto& c : cases) {
    auto db = Connection::open(c.file, c.flags);
    // Some failures only show at the first statement that reads the file.
    if (db) {
      auto r = db->exec("SELECT * FROM sqlite_master");
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_FALSE(r.error().message.empty()) << c.name;
      }
    } else {
      EXPECT_NE(db.error().message.find("unable to open database file"), std::string::npos)
          << c.name << ": " << db.error().message;
    }
  }
  // None of the failed opens created the file or the folders.
  EXPECT_FALSE(fs::exists(dir.path() / "absent.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST_F(SqliteTest, HasColumnAnswersFromTheSchemaAsOtherConnectionsChangeIt) {
  // w exists, later does not yet, and a missing table answers false.
  EXPECT_TRUE(db->has_column("t", "w"));
  EXPECT_FALSE(db->has_column("t", "later"));
  EXPECT_FALSE(db->has_column("missing", "k"));
  // Another connection adds the column: the answer is the schema as this
  // connection last read it, and its next statement reads it again.
  auto other = Connection::open(dir.path() / "t.db", open_readwrite).value();
  ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN later INTEGER"));
  ASSERT_TRUE(db->execute("SELECT COUNT(*) FROM t"));
  EXPECT_TRUE(db->has_column("t", "later"));

  // A file that is no database answers no, and the statement tells why.
  const fs::path junk = dir.path() / "junk.db";
  // Opening 4096 bytes of 'x' succeeds; the failure shows only when the schema is read.
  ASSERT_TRUE(util::write_file(junk, std::string(4096, 'x')));
  auto bad = Connection::open(junk, open_readwrite).value();
  EXPECT_FALSE(bad.has_column("t", "k"));
  EXPECT_FALSE(bad.prepare("SELECT k FROM t"));
}

TEST_F(SqliteTest, ClosingDiscardsAnOpenTransaction) {
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(db->execute("INSERT INTO t (k, v) VALUES (1, 1)"));
  // Destroying the connection without COMMIT drops the immediate transaction, so a fresh
  // connection counts zero rows.
  db.reset();
  auto again = Connection::open(dir.path() / "t.db", open_readwrite);
  ASSERT_TRUE(again);
  auto n = again->query_row("SELECT COUNT(*) FROM t", {},
                            [](const Statement& s) { return s.get_int64(0); });
  EXPECT_EQ(n.value(), 0);
}

TEST_F(SqliteTest, CloseWaitsForItsStatements) {
  {
    auto stmt = db->prepare("SELECT 1");
    ASSERT_TRUE(stmt);
    // A live statement makes close fail with SQLite's unfinalized message and leaves the
    // connection open.
    auto busy = db->close();
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().message.find("unfinalized"), std::string::npos) << busy.error().message;
    // Still open and usable.
    EXPECT_TRUE(stmt->step().value());
  }
  // Once the statement is destroyed at the end of its scope, close succeeds, and closing again
  // succeeds too.
  ASSERT_TRUE(db->close());
  ASSERT_TRUE(db->close());
}

TEST_F(SqliteTest, ResetClearsBindingsForReuse) {
  auto ins = db->prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind_all({1, "one"}));
  ASSERT_TRUE(ins->run());
  ins->reset();
  ASSERT_TRUE(ins->bind_int64(1, 2));  // ?2 left unbound: NULL
  ASSERT_TRUE(ins->run());
  // The first row has v = 'one' and only the second has NULL, so the count is 1.
  auto nulls = db->query_row("SELECT COUNT(*) FROM t WHERE v IS NULL", {},
                             [](const Statement& s) { return s.get_int64(0); });
  EXPECT_EQ(nulls.value(), 1);
}

}  // namespace
}  // namespace vurn::util::sqlite
