#include "msg/spool.h"

#include <limits>
#include <system_error>
#include <utility>

#include "msg/protocol.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/utf8.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
namespace sql = util::sqlite;

// The table text is shared with every other program that opens a spool and
// is stored verbatim by SQLite, indentation included.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed gain them here; on a current
// spool both fail with "duplicate column name" and change nothing.
constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 1)";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kMarkWaiting =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kUnmark =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";

// How often `unclaim` and a new message wait out a busy database before they
// give up.
constexpr int kBusyAttempts = 3;

Error db_error(sql::Error e) {
  const ErrorKind kind = sql::is_busy(e) ? ErrorKind::busy : ErrorKind::failed;
  return Error{kind, std::move(e.message)};
}

template <class T>
Result<T> fail(sql::Error e) {
  return std::unexpected(db_error(std::move(e)));
}

struct Row {
  std::int64_t id;
  std::string from_id;
  std::string body;
};

// A text column only counts as readable when it holds well-formed UTF-8.
sql::Result<std::string> read_text(const sql::Statement& s, int column) {
  auto text = s.get_text(column);
  if (text && !util::valid_utf8(*text)) {
    return std::unexpected(sql::Error{0, "column " + std::to_string(column) + " is not UTF-8"});
  }
  return text;
}

sql::Result<Row> read_row(const sql::Statement& s) {
  auto id = s.get_int64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto from = read_text(s, 1);
  if (!from) return std::unexpected(std::move(from.error()));
  auto body = read_text(s, 2);
  if (!body) return std::unexpected(std::move(body.error()));
  return Row{*id, std::move(*from), std::move(*body)};
}

// Runs a select and collects every row `read` accepts. Rows it refuses are
// left out, and a failure part way through ends the list; neither is reported.
template <class T, class F>
Result<std::vector<T>> collect(sql::Connection& db, std::string_view query, F read) {
  auto stmt = db.prepare(query);
  if (!stmt) return fail<std::vector<T>>(std::move(stmt.error()));
  std::vector<T> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    if (auto row = read(std::as_const(*stmt))) rows.push_back(std::move(*row));
  }
  return rows;
}

enum class Unreadable { skip, fail };

// Runs `work` inside one "BEGIN IMMEDIATE" transaction on a fresh
// connection: BEGIN waits up to the busy time-out for the write lock, and
// unless `work` and COMMIT both succeed the transaction is rolled back, so
// nothing of it stays.
template <class T, class F>
Result<T> in_write_transaction(std::string_view id, const fs::path& root, F work) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return fail<T>(r.error());
  Result<T> result = work(*db);
  if (result) {
    if (auto r = db->exec("COMMIT"); !r) result = fail<T>(r.error());
  }
  if (!result) (void)db->exec("ROLLBACK");
  return result;
}

// The claim inside its transaction: purge, select up to `limit` readable
// rows, then mark each one that still reads waiting. The select is done
// before the first mark, so no statement reads the rows it changes.
Result<std::vector<ClaimedRow>> take_rows(sql::Connection& db, std::string_view select,
                                          std::size_t limit, Unreadable unreadable) {
  if (auto p = purge_expired(db); !p) return std::unexpected(std::move(p.error()));
  std::vector<Row> rows;
  {
    auto stmt = db.prepare(select);
    if (!stmt) return fail<std::vector<ClaimedRow>>(std::move(stmt.error()));
    while (rows.size() < limit) {
      // A failure of the query part way through ends the list there.
      auto more = stmt->step();
      if (!more || !*more) break;
      auto row = read_row(std::as_const(*stmt));
      if (row) {
        rows.push_back(std::move(*row));
      } else if (unreadable == Unreadable::fail) {
        return fail<std::vector<ClaimedRow>>(std::move(row.error()));
      }
    }
  }
  std::vector<ClaimedRow> claimed;
  claimed.reserve(rows.size());
  for (Row& row : rows) {
    auto changed = db.execute(kMarkWaiting, {row.id});
    if (!changed) return fail<std::vector<ClaimedRow>>(std::move(changed.error()));
    if (*changed == 1) claimed.push_back({row.id, drained_text(row.from_id, row.body)});
  }
  return claimed;
}

Result<std::vector<ClaimedRow>> claim(std::string_view id, const fs::path& root,
                                      std::string_view select, std::size_t limit,
                                      Unreadable unreadable) {
  return in_write_transaction<std::vector<ClaimedRow>>(
      id, root, [&](sql::Connection& db) { return take_rows(db, select, limit, unreadable); });
}

std::vector<std::string> texts_of(std::vector<ClaimedRow>&& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (ClaimedRow& row : rows) texts.push_back(std::move(row.text));
  return texts;
}

/// The new row's id.
Result<std::int64_t> insert_once(std::string_view target, std::string_view from_id,
                                 std::string_view body, const fs::path& root,
                                 std::string_view statement) {
  auto db = open_spool(target, root);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::int64_t now = util::now_secs();
  if (auto r = db->execute(statement, {from_id, body, now, 0}); !r) {
    return fail<std::int64_t>(r.error());
  }
  auto id = db->query_row("SELECT last_insert_rowid()", {},
                          [](const sql::Statement& s) { return s.get_int64(0); });
  if (!id) return fail<std::int64_t>(std::move(id.error()));
  return id->value_or(0);
}

Result<std::int64_t> insert(std::string_view target, std::string_view from_id,
                            std::string_view body, const fs::path& root,
                            std::string_view statement) {
  // Many senders at once on a loaded machine can keep one waiting longer than
  // a busy time-out; a busy insert stored nothing, so it is tried again.
  Result<std::int64_t> stored;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    stored = insert_once(target, from_id, body, root, statement);
    if (stored || stored.error().kind != ErrorKind::busy) break;
  }
  if (!stored) return stored;
  // The flag lives in the target's perch directory under the data home,
  // whatever root the spool itself is under. Failing to write it loses nothing.
  if (const auto dir = perch_dir(target)) (void)util::write_file(has_messages_path(*dir), "");
  return stored;
}

Result<std::int64_t> count(std::string_view id, const fs::path& root, std::string_view query) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  auto n = db->query_row(query, {util::now_secs()},
                         [](const sql::Statement& s) { return s.get_int64(0); });
  if (!n) return fail<std::int64_t>(std::move(n.error()));
  return n->value_or(0);
}

}  // namespace

std::string drained_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(REPLY_TO_PREFIX.size() + from_id.size() + 1 + body.size());
  text += REPLY_TO_PREFIX;
  text += from_id;
  text += '\n';
  text += body;
  return text;
}

Result<sql::Connection> open_spool(std::string_view id, const fs::path& root) {
  if (auto checked = check_perch_id(id); !checked) return std::unexpected(checked.error());
  const fs::path dir = root / util::u8path(id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    // Another process may have created it at the same moment.
    std::error_code again;
    if (ec && !fs::is_directory(dir, again)) {
      return std::unexpected(
          Error{ErrorKind::data_home, "cannot create " + util::to_utf8(dir) + ": " + ec.message()});
    }
  }
  auto db = sql::Connection::open(spool_path(dir),
                                  sql::open_readwrite | sql::open_create | sql::open_nofollow);
  if (!db) return fail<sql::Connection>(std::move(db.error()));
  if (auto r = db->exec_waiting("PRAGMA journal_mode=WAL", kBusyTimeoutMs); !r) {
    return fail<sql::Connection>(r.error());
  }
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) return fail<sql::Connection>(r.error());
  if (auto r = db->exec(kSchema); !r) return fail<sql::Connection>(r.error());
  for (const char* m : kMigrations) (void)db->exec(m);
  return std::move(*db);
}

Result<void> spool_message(std::string_view target, std::string_view from_id, std::string_view body,
                           const fs::path& root) {
  if (auto r = insert(target, from_id, body, root, kInsert); !r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> spool_message_row(std::string_view target, std::string_view from_id,
                                       std::string_view body, const fs::path& root) {
  return insert(target, from_id, body, root, kInsert);
}

Result<void> spool_message_deferred(std::string_view target, std::string_view from_id,
                                    std::string_view body, const fs::path& root) {
  if (auto r = insert(target, from_id, body, root, kInsertDeferred); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<std::int64_t> pending_count(std::string_view id, const fs::path& root) {
  return count(id, root, kCount);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& root) {
  return count(id, root, kCountNonDeferred);
}

Result<void> purge_expired(sql::Connection& db) {
  if (auto r = db.execute(kPurge, {util::now_secs()}); !r) return fail<void>(r.error());
  return {};
}

Result<std::vector<SpooledMessage>> peek_all(std::string_view id, const fs::path& root) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto p = purge_expired(*db); !p) return std::unexpected(std::move(p.error()));
  return collect<SpooledMessage>(
      *db, kPeek, [](const sql::Statement& s) -> sql::Result<SpooledMessage> {
        auto row = read_row(s);
        if (!row) return std::unexpected(std::move(row.error()));
        auto created = s.get_int64(3);
        if (!created) return std::unexpected(std::move(created.error()));
        return SpooledMessage{row->id, std::move(row->from_id), std::move(row->body), *created};
      });
}

Result<std::vector<ClaimedRow>> claim_waiting(std::string_view id, const fs::path& root,
                                              const ClaimFilter& filter) {
  return claim(id, root, filter.include_deferred ? kSelectAll : kSelectNonDeferred,
               filter.limit.value_or(std::numeric_limits<std::size_t>::max()), Unreadable::skip);
}

Result<void> unclaim(std::string_view id, const std::vector<std::int64_t>& row_ids,
                     const fs::path& root) {
  if (row_ids.empty()) return {};
  const auto put_back = [&](sql::Connection& db) -> Result<int> {
    for (const std::int64_t row : row_ids) {
      if (auto r = db.execute(kUnmark, {row}); !r) return fail<int>(r.error());
    }
    return 0;
  };
  // Rows left marked here are never shown, so a lock held longer than one
  // busy time-out is waited out a few times.
  Result<int> r = 0;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    r = in_write_transaction<int>(id, root, put_back);
    if (r) return {};
    if (r.error().kind != ErrorKind::busy) break;
  }
  return std::unexpected(std::move(r.error()));
}

Result<HandOut> hand_out(std::string_view id, const fs::path& root, const ClaimFilter& filter,
                         const std::function<bool(const std::vector<ClaimedRow>&)>& show) {
  auto rows = claim_waiting(id, root, filter);
  if (!rows) return std::unexpected(std::move(rows.error()));
  HandOut out;
  if (rows->empty()) return out;
  const auto put_back = [&] {
    std::vector<std::int64_t> ids;
    ids.reserve(rows->size());
    for (const ClaimedRow& row : *rows) ids.push_back(row.id);
    if (unclaim(id, ids, root)) {
      out.returned = ids.size();
    } else {
      out.stranded = ids.size();
    }
  };
  bool shown = false;
  try {
    shown = show(*rows);
  } catch (...) {
    put_back();
    throw;
  }
  if (shown) {
    out.shown = rows->size();
  } else {
    put_back();
  }
  return out;
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root) {
  auto rows = claim(id, root, kSelectAll, 1, Unreadable::fail);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front().text));
}

Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root) {
  auto rows = claim_waiting(id, root, {.include_deferred = true});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return texts_of(std::move(*rows));
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root) {
  auto rows = claim_waiting(id, root, {.include_deferred = false});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return texts_of(std::move(*rows));
}

Result<void> mark_delivered(std::string_view id, const std::vector<std::int64_t>& row_ids,
                            const fs::path& root) {
  if (row_ids.empty()) return {};
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return fail<void>(r.error());
  auto mark = db->prepare(kMark);
  if (!mark) return fail<void>(std::move(mark.error()));
  for (const std::int64_t row : row_ids) {
    mark->reset();
    if (auto b = mark->bind_int64(1, row); !b) return fail<void>(b.error());
    // An error leaves the transaction open; closing the connection discards it.
    if (auto r = mark->run(); !r) return fail<void>(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) return fail<void>(r.error());
  return {};
}

}  // namespace vurn::common
