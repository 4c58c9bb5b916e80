/*
 * Exercises the agent registry, a SQLite table of agents keyed by id, kept in a `.registry` file
 * under a root directory. Each test registers, looks up or removes agents through the public
 * calls. It then reads the table back, through registry_open or raw SQL, to see exactly what was
 * stored. The fixture sets root to the vurnery directory of the home that the TempHomeTest base
 * prepares. Lookups are shown to only read, while registry_open creates the file and sets up the
 * table and WAL mode.
 */
#include "msg/registry.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/vurnery.h"
#include "support/sqlite_probe.h"
#include "support/test_env.h"
#include "support/text_match.h"
#include "util/fs.h"
#include "util/process.h"

namespace vurn::common {
namespace {

namespace sql = util::sqlite;

class RegistryTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // root is resolved after the base SetUp, so it follows the home that setup establishes.
    root = vurnery_dir().value();
  }

  struct Row {
    std::string id, address;
    std::int64_t pid;
    std::string started;
  };

  // Reads every row through a registry_open connection, ordered by id so that alpha comes before
  // beta in the returned vector.
  std::vector<Row> rows() {
    auto db = registry_open(root).value();
    auto stmt = db.prepare("SELECT id, address, pid, started FROM agents ORDER BY id").value();
    std::vector<Row> out;
    while (stmt.step().value()) {
      out.push_back({stmt.get_text(0).value(), stmt.get_text(1).value(), stmt.get_int64(2).value(),
                     stmt.get_text(3).value()});
    }
    return out;
  }

  fs::path root;
};

TEST_F(RegistryTest, ARegistrationReplacesTheOldRowWhole) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:40001", root));
  ASSERT_TRUE(register_agent("beta", "127.0.0.1:40002", root));
  {
    auto db = registry_open(root).value();
    // Stamps alpha with a pid and started value that no registration writes, so the later
    // re-registration can be seen to overwrite every column, not only the address.
    ASSERT_TRUE(db.execute("UPDATE agents SET pid = 1, started = 'then' WHERE id = 'alpha'"));
  }
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:5", root));

  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "alpha");
  EXPECT_EQ(all[0].address, "127.0.0.1:5");
  // The stored pid is that of the registering process, here the test binary itself.
  EXPECT_EQ(all[0].pid, static_cast<std::int64_t>(util::current_pid()));
  // started is text: a date, a time to the second, and one of the zone abbreviations the pattern
  // lists.
  EXPECT_TRUE(test::matches(all[0].started, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))"))
      << all[0].started;
  EXPECT_EQ(lookup_address("alpha", root), "127.0.0.1:5");
  EXPECT_EQ(lookup_pid("alpha", root), util::current_pid());
  EXPECT_EQ(lookup_address("beta", root), "127.0.0.1:40002");
}

TEST_F(RegistryTest, UnregisterRemovesOnlyThatRow) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1", root));
  ASSERT_TRUE(register_agent("beta", "127.0.0.1:2", root));
  // Removing alpha empties both of its lookups while beta's row is untouched.
  ASSERT_TRUE(unregister("alpha", root));
  EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
  EXPECT_EQ(lookup_pid("alpha", root), std::nullopt);
  EXPECT_EQ(lookup_address("beta", root), "127.0.0.1:2");
  // No row is no error, and nothing changes.
  ASSERT_TRUE(unregister("alpha", root));
  // An id that was never registered also succeeds, and the table still holds only beta.
  ASSERT_TRUE(unregister("never", root));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RegistryTest, ARowIsReadWholeAndRemovedOnlyWhileItNamesThatProcess) {
  EXPECT_FALSE(lookup_agent("alpha", root));
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:7", root));
  // lookup_agent gives the whole row or an empty optional.
  const auto row = lookup_agent("alpha", root);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:7");
  EXPECT_EQ(row->pid, util::current_pid());

  // Another process registered the id since: its row stays.
  ASSERT_TRUE(registry_open(root).value().execute("UPDATE agents SET pid = 4242"));
  // The UPDATE above set every row's pid to 4242. unregister_pid removes a row only while its pid
  // equals the one given, and returns whether it did. The current pid no longer matches, so the
  // call returns false and alpha stays. 4242 matches and removes it. A second call with 4242 finds
  // no row and returns false.
  EXPECT_EQ(unregister_pid("alpha", util::current_pid(), root), false);
  EXPECT_EQ(lookup_address("alpha", root), "127.0.0.1:7");
  EXPECT_EQ(unregister_pid("alpha", 4242, root), true);
  EXPECT_FALSE(lookup_agent("alpha", root));
  EXPECT_EQ(unregister_pid("alpha", 4242, root), false);

  // A pid that is no unsigned 32-bit number reads as unknown, the address still there.
  ASSERT_TRUE(register_agent("beta", "127.0.0.1:8", root));
  ASSERT_TRUE(registry_open(root).value().execute("UPDATE agents SET pid = -1"));
  // The row is still returned; only its pid field is empty.
  EXPECT_EQ(lookup_agent("beta", root)->pid, std::nullopt);
  EXPECT_EQ(lookup_agent("beta", root)->address, "127.0.0.1:8");
}

TEST_F(RegistryTest, IdsAreValuesNotStatementText) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1", root));
  // Ids with quotes, a comment marker or wildcard characters must match nothing while alpha
  // exists, and unregistering them removes nothing, so alpha is still counted at the end.
  const char* tricky[] = {"x' OR '1'='1", "alpha' --", "%", "*"};
  for (const char* id : tricky) {
    EXPECT_EQ(lookup_address(id, root), std::nullopt) << id;
    EXPECT_EQ(lookup_pid(id, root), std::nullopt) << id;
    ASSERT_TRUE(unregister(id, root)) << id;
  }
  // An apostrophe in an id is stored and found as written, giving two rows in all.
  ASSERT_TRUE(register_agent("it's", "127.0.0.1:2", root));
  EXPECT_EQ(lookup_address("it's", root), "127.0.0.1:2");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RegistryTest, ThePidMustBeAnUnsigned32BitNumber) {
  // Each case writes a raw SQL literal into pid and reads it back. Only 0 and 4294967295 (2^32 -
  // 1) come back as numbers. 4294967296 is one past that range, -1 is negative, and the text and
  // real literals are not integers, so lookup_pid is empty for them. The address still reads in
  // every case.
  struct Case {
    const char* stored;  // SQL literal
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"'abc'", std::nullopt},
      {"1.5", std::nullopt},
  };
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1", root));
  for (const auto& c : cases) {
    {
      auto db = registry_open(root).value();
      const std::string sql = std::string("UPDATE agents SET pid = ") + c.stored;
      // The raw connection lives only for this block, before the lookups open their own.
      ASSERT_TRUE(db.exec(sql.c_str()));
    }
    EXPECT_EQ(lookup_pid("alpha", root), c.pid) << c.stored;
    EXPECT_EQ(lookup_address("alpha", root), "127.0.0.1:1");
  }
}

TEST_F(RegistryTest, OpenSetsUpTheTableAndWal) {
  auto db = registry_open(root);
  ASSERT_TRUE(db) << db.error().message;
  auto text = [&](const char* q) { return test::first_text(*db, q); };
  // The table's stored creating statement is compared verbatim, including its indentation and line
  // breaks.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'agents'"),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  EXPECT_TRUE(fs::is_regular_file(root / ".registry"));
}

// There are three roots that cannot hold a usable registry: a directory that does not exist, one
// where .registry is itself a directory, and one where it is a text file. In each, lookups read as
// empty, registration fails, and unregister fails with a non-empty message.
TEST_F(RegistryTest, ARegistryThatCannotBeOpenedReadsAsEmpty) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // returns the root to use
  } cases[] = {
      {"missing root", [](const fs::path& base) { return base / "no-such-dir"; }},
      {"directory in place of the file",
       [](const fs::path& base) {
         fs::create_directories(base / "d" / ".registry");
         return base / "d";
       }},
      {"not a database",
       [](const fs::path& base) {
         fs::create_directories(base / "g");
         (void)util::write_file(base / "g" / ".registry", "garbage, not a database file at all");
         return base / "g";
       }},
  };
  for (const auto& c : cases) {
    const fs::path r = c.make(home());
    EXPECT_EQ(lookup_address("alpha", r), std::nullopt) << c.name;
    EXPECT_EQ(lookup_pid("alpha", r), std::nullopt) << c.name;
    EXPECT_FALSE(register_agent("alpha", "127.0.0.1:1", r)) << c.name;
    auto u = unregister("alpha", r);
    ASSERT_FALSE(u) << c.name;
    EXPECT_FALSE(u.error().message.empty()) << c.name;
  }
  // Opening creates no directory.
  EXPECT_FALSE(fs::exists(home() / "no-such-dir"));
  // The text file is left byte for byte as it was written.
  EXPECT_EQ(util::read_file(home() / "g" / ".registry").value(),
            "garbage, not a database file at all");
}

// A sender's lookup only reads: it makes no registry, adds no table, and
// does not wait for a registration in progress.
TEST_F(RegistryTest, LookupsOnlyRead) {
  // The root directory must exist, so the lookups meet an absent registry file rather than an
  // absent root.
  ASSERT_TRUE(fs::is_directory(root) || fs::create_directories(root));
  EXPECT_EQ(lookup_address("alpha", root), std::nullopt);
  EXPECT_EQ(lookup_agent("alpha", root), std::nullopt);
  EXPECT_FALSE(fs::exists(root / ".registry"));

  // A registry file without the table stays without it.
  {
    // A registry file in WAL mode that holds no agents table.
    auto empty = sql::Connection::open(root / ".registry", sql::open_readwrite | sql::open_create);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->exec("PRAGMA journal_mode=WAL"));
  }
  EXPECT_EQ(lookup_pid("alpha", root), std::nullopt);
  {
    auto db = sql::Connection::open(root / ".registry", sql::open_readwrite).value();
    // sqlite_master still lists nothing, so lookup_pid created no table.
    EXPECT_EQ(test::first_text(db, "SELECT COUNT(*) FROM sqlite_master"), "0");
  }

  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:4000", root));
  auto writer = registry_open(root).value();
  // BEGIN IMMEDIATE takes the write lock. The uncommitted insert and update stay invisible to
  // lookups, which answer at once from the last committed state instead of waiting for the writer.
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.execute("INSERT INTO agents VALUES ('beta', '127.0.0.1:5000', 1, 'now')"));
  ASSERT_TRUE(writer.execute("UPDATE agents SET address = '127.0.0.1:4001' WHERE id = 'alpha'"));
  // The committed rows, while the writer holds its lock.
  EXPECT_EQ(lookup_address("alpha", root), "127.0.0.1:4000");
  EXPECT_EQ(lookup_address("beta", root), std::nullopt);
  ASSERT_TRUE(writer.exec("COMMIT"));
  EXPECT_EQ(lookup_address("alpha", root), "127.0.0.1:4001");
  EXPECT_EQ(lookup_address("beta", root), "127.0.0.1:5000");

  // A link in place of the registry is not read through.
  const fs::path linked = home() / "linked";
  fs::create_directories(linked);
  std::error_code ec;
  // Making a symlink can fail on some systems, in which case this check is skipped. Through the
  // link, alpha is not found even though the target file holds it.
  fs::create_symlink(root / ".registry", linked / ".registry", ec);
  if (!ec) {
    EXPECT_EQ(lookup_address("alpha", linked), std::nullopt);
  }
}

}  // namespace
}  // namespace vurn::common
