/*
 * Keeps the agent registry, an SQLite table of id, address, pid and start time in the ".registry"
 * file under a root directory. Each call opens its own connection through registry_open, which
 * sets WAL journaling and a 5-second busy wait and creates the table if needed, so callers share
 * no connection. Lookups turn an open or query failure into nothing, while register and unregister
 * pass the SQLite error on.
 */
#include "common/registry.h"

#include <limits>
#include <utility>

#include "common/time.h"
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

// OR REPLACE lets an id register again, overwriting the old address, pid and start time instead of
// failing on the primary key.
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kRow = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
// Matching the pid as well removes the row only while that process holds it, so a row the same id
// got from another process stays.
constexpr std::string_view kUnregisterPid = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

// A failed read, a negative pid or one above 4294967295 gives nothing rather than a wrapped value.
std::optional<std::uint32_t> as_pid(const sql::Result<std::int64_t>& value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

sql::Result<sql::Connection> registry_open(const std::filesystem::path& root) {
  auto db = sql::Connection::open(root / ".registry", sql::open_readwrite | sql::open_create);
  if (!db) return db;
  if (auto r = db->exec_waiting("PRAGMA journal_mode=WAL", 5000); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) return std::unexpected(r.error());
  if (auto r = db->exec(kSchema); !r) return std::unexpected(r.error());
  return db;
}

sql::Result<void> register_agent(std::string_view id, std::string_view address,
                                 const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string started = local_timestamp();
  auto r = db->execute(kRegister, {id, address, util::current_pid(), started});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::nullopt;
  auto row = db->query_row(kAddress, {id}, [](const sql::Statement& s) { return s.get_text(0); });
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::nullopt;
  auto row = db->query_row(kPid, {id}, [](const sql::Statement& s) { return s.get_int64(0); });
  if (!row || !*row) return std::nullopt;
  return as_pid(**row);
}

std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::nullopt;
  auto row = db->query_row(kRow, {id}, [](const sql::Statement& s) -> sql::Result<AgentRow> {
    auto address = s.get_text(0);
    if (!address) return std::unexpected(std::move(address.error()));
    // An address that cannot be read drops the whole row, but an unreadable or out-of-range pid
    // only leaves the pid empty.
    return AgentRow{std::move(*address), as_pid(s.get_int64(1))};
  });
  if (!row) return std::nullopt;
  return std::move(*row);
}

sql::Result<bool> unregister_pid(std::string_view id, std::uint32_t pid,
                                 const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  auto r = db->execute(kUnregisterPid, {id, pid});
  if (!r) return std::unexpected(std::move(r.error()));
  // True only when a row with this id and pid was deleted, so the caller learns whether the
  // registration was still its own.
  return *r > 0;
}

sql::Result<void> unregister(std::string_view id, const std::filesystem::path& root) {
  auto db = registry_open(root);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->execute(kUnregister, {id}); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vurn::common
