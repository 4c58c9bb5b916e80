#include "msg/registry.h"

#include <limits>
#include <utility>
#include <vector>

#include "store/id_validate.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/process.h"

namespace vurn::common {
namespace {

namespace sql = util::sqlite;

// Shared with every other program that opens the registry; SQLite stores the
// text verbatim, indentation included.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

constexpr int kBusyTimeoutMs = 5000;

// Registrations are rare and every send reads the registry: each commit
// copies the log into the database and empties it, so a sender's lookup
// finds no log to read.
constexpr int kCheckpointFrames = 1;

constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kRow = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kUnregisterPid = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view kIds = "SELECT id FROM agents";

std::optional<std::uint32_t> as_pid(const sql::Result<std::int64_t>& value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// The stored ids that name the same perch as `id`. Where the file system
// ignores case, "A" and "a" are one perch directory and so share one row,
// whichever spelling registered it; elsewhere the id alone.
sql::Result<std::vector<std::string>> stored_spellings(sql::Connection& db, std::string_view id) {
  std::vector<std::string> out;
  if (!perch_ids_ignore_case()) {
    out.emplace_back(id);
    return out;
  }
  auto stmt = db.prepare(kIds);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::string stored = stmt->column_text(0);
    if (same_perch_id(stored, id)) out.push_back(std::move(stored));
  }
  return out;
}

// The row to read for `id`: its own spelling first, else another spelling of
// the same perch. Nothing on any error.
std::optional<std::string> row_key(sql::Connection& db, std::string_view id) {
  auto spellings = stored_spellings(db, id);
  if (!spellings || spellings->empty()) return std::nullopt;
  for (const std::string& s : *spellings) {
    if (s == id) return s;
  }
  return spellings->front();
}

// A connection for the lookups: the registry as it is, never created, with no
// journal or schema work; the lookups only read. A registry that is not there
// (or has no table yet) fails here or at the query, and so reads as empty.
// Not opened read-only: that open would wait for a writer on a FIFO put in
// the registry's place, where a read-write one reads it as empty at once.
sql::Result<sql::Connection> registry_read(const std::filesystem::path& root) {
  auto db = sql::Connection::open(registry_path(root), sql::open_readwrite | sql::open_nofollow);
  if (!db) return db;
  db->set_busy_timeout(kBusyTimeoutMs);
  // A reader never copies the log into the database.
  db->checkpoint_at(kCheckpointFrames);
  return db;
}

}  // namespace

sql::Result<sql::Connection> registry_open(const std::filesystem::path& root) {
  auto db = sql::Connection::open(registry_path(root),
                                  sql::open_readwrite | sql::open_create | sql::open_nofollow);
  if (!db) return db;
  db->set_busy_timeout(kBusyTimeoutMs);
  if (auto r = db->exec_waiting("PRAGMA journal_mode=WAL", kBusyTimeoutMs); !r) {
    return std::unexpected(r.error());
  }
  // A commit survives its process's end unflushed; a power loss can take
  // back the last ones, which their listeners register again when they run.
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  db->checkpoint_at(kCheckpointFrames);
  if (auto r = db->exec(kSchema); !r) return std::unexpected(r.error());
  return db;
}

sql::Result<void> register_agent(std::string_view id, std::string_view address,
                                 const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string started = local_timestamp();
  if (!perch_ids_ignore_case()) {
    auto r = db->execute(kRegister, {id, address, util::current_pid(), started});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // One statement is no longer enough: the rows of other spellings go in the
  // same transaction, so a reader never sees two rows or none.
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto others = stored_spellings(*db, id);
  if (!others) return std::unexpected(std::move(others.error()));
  for (const std::string& other : *others) {
    if (other == id) continue;
    if (auto r = db->execute(kUnregister, {other}); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = db->execute(kRegister, {id, address, util::current_pid(), started}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An error leaves the transaction open; closing the connection discards it.
  if (auto r = db->exec("COMMIT"); !r) return std::unexpected(r.error());
  return {};
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_read(root);
  if (!db) return std::nullopt;
  const auto key = row_key(*db, id);
  if (!key) return std::nullopt;
  auto row = db->query_row(kAddress, {*key}, [](const sql::Statement& s) { return s.get_text(0); });
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_read(root);
  if (!db) return std::nullopt;
  const auto key = row_key(*db, id);
  if (!key) return std::nullopt;
  auto row = db->query_row(kPid, {*key}, [](const sql::Statement& s) { return s.get_int64(0); });
  if (!row || !*row) return std::nullopt;
  return as_pid(**row);
}

std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_read(root);
  if (!db) return std::nullopt;
  const auto key = row_key(*db, id);
  if (!key) return std::nullopt;
  auto row = db->query_row(kRow, {*key}, [](const sql::Statement& s) -> sql::Result<AgentRow> {
    auto address = s.get_text(0);
    if (!address) return std::unexpected(std::move(address.error()));
    return AgentRow{std::move(*address), as_pid(s.get_int64(1))};
  });
  if (!row) return std::nullopt;
  return std::move(*row);
}

sql::Result<bool> unregister_pid(std::string_view id, std::uint32_t pid,
                                 const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  auto spellings = stored_spellings(*db, id);
  if (!spellings) return std::unexpected(std::move(spellings.error()));
  bool removed = false;
  for (const std::string& stored : *spellings) {
    auto r = db->execute(kUnregisterPid, {stored, pid});
    if (!r) return std::unexpected(std::move(r.error()));
    removed = removed || *r > 0;
  }
  return removed;
}

sql::Result<void> unregister(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  auto spellings = stored_spellings(*db, id);
  if (!spellings) return std::unexpected(std::move(spellings.error()));
  for (const std::string& stored : *spellings) {
    if (auto r = db->execute(kUnregister, {stored}); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace vurn::common
