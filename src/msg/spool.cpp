#include "msg/spool.h"

#include <algorithm>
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
// spool both would fail with "duplicate column name" and change nothing, so
// they run only when a column is missing.
constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};
// The columns those statements add.
constexpr const char* kMigratedColumns[] = {"delivered", "deferred"};

// The waiting rows, so that a drain or a count reads only them however long
// the history, and the rows with a lifetime, so that the purge reads only
// those (none, as this program stores them). Indexes leave the table as it
// is: other versions of the program read and write the same file.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (id) WHERE delivered = 0;"
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0";
constexpr const char* kIndexNames[] = {"messages_waiting", "messages_expiring"};
// The table's indexes by name (its second column), read from the schema
// SQLite has loaded: a pragma costs far less to compile than a query.
constexpr std::string_view kIndexList = "PRAGMA index_list(messages)";

constexpr int kBusyTimeoutMs = 5000;

// The log is copied into the database once it holds this many pages (about
// 256 KiB): each connection that opens an idle spool reads the log once, and
// each copy flushes both files.
constexpr int kCheckpointFrames = 64;
// While one connection hands out batch after batch the log may grow to this
// many pages (4 MiB): each copy flushes both files, and the connection that
// holds the log open spares every other one from reading it.
constexpr int kBatchCheckpointFrames = 1024;

// A delivered row stays this long after it was stored, then a claim removes
// it, so a spool holds its waiting rows and about a day of history.
constexpr std::int64_t kKeepDeliveredSeconds = 24 * 60 * 60;

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 1)";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// The oldest row's time: while it is within the day, so is every row the
// removal below could take, and that costlier statement need not run.
constexpr std::string_view kOldest = "SELECT created_at FROM messages ORDER BY id LIMIT 1";
// Delivered rows stored before ?1, up to the first row stored since: the
// scan in id order stops there, so it costs the rows it removes.
constexpr std::string_view kRemoveOld =
    "DELETE FROM messages WHERE delivered = 1 AND created_at < ?1 AND id < COALESCE((SELECT id "
    "FROM messages WHERE created_at >= ?1 ORDER BY id LIMIT 1), 9223372036854775807)";
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// A claim also reads what it needs to store a row again (see `put_back`).
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body, created_at, ttl_seconds, deferred FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body, created_at, ttl_seconds, deferred FROM messages WHERE delivered = 0 "
    "AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kMarkWaiting =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kUnmark =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";
constexpr std::string_view kDeferWaiting =
    "UPDATE messages SET deferred = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kRestore =
    "INSERT OR IGNORE INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, "
    "deferred) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)";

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

// A claimed row with what storing it again takes.
struct Taken {
  Row row;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  std::int64_t deferred = 0;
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

// Runs `work` inside one "BEGIN IMMEDIATE" transaction: BEGIN waits up to
// the busy time-out for the write lock, and unless `work` and COMMIT both
// succeed the transaction is rolled back, so nothing of it stays.
template <class T, class F>
Result<T> in_write_transaction(sql::Connection& db, F work) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail<T>(r.error());
  Result<T> result = work(db);
  if (result) {
    if (auto r = db.exec("COMMIT"); !r) result = fail<T>(r.error());
  }
  if (!result) (void)db.exec("ROLLBACK");
  return result;
}

// Delivered rows old enough that nobody needs them any more. A claim of
// another process may still be showing such a row; should its output fail,
// `put_back` stores the row again.
Result<void> remove_old_delivered(sql::Connection& db) {
  const std::int64_t since = util::now_secs() - kKeepDeliveredSeconds;
  // The removal stops at the first row stored since `since`: when that is
  // the first row of all, there is nothing before it to remove. A time that
  // does not read as a number runs the removal, which judges it as SQLite does.
  auto oldest = db.query_row(kOldest, {}, [](const sql::Statement& s) {
    return sql::Result<std::optional<std::int64_t>>(
        s.column_type(0) == sql::Type::integer ? std::optional(s.column_int64(0)) : std::nullopt);
  });
  if (!oldest) return fail<void>(std::move(oldest.error()));
  if (!*oldest) return {};  // an empty table
  if (**oldest && ***oldest >= since) return {};
  if (auto r = db.execute(kRemoveOld, {since}); !r) return fail<void>(r.error());
  return {};
}

// The claim inside its transaction: purge, select up to `limit` readable
// rows, then mark each one that still reads waiting. The select is done
// before the first mark, so no statement reads the rows it changes.
Result<std::vector<Taken>> take_rows(sql::Connection& db, std::string_view select,
                                     std::size_t limit, Unreadable unreadable, bool remove_history,
                                     const std::function<bool(const std::string&)>& defer_if = {},
                                     std::vector<Taken>* deferred = nullptr) {
  if (auto p = purge_expired(db); !p) return std::unexpected(std::move(p.error()));
  if (remove_history) {
    if (auto r = remove_old_delivered(db); !r) return std::unexpected(std::move(r.error()));
  }
  std::vector<Taken> rows;
  {
    auto stmt = db.prepare(select);
    if (!stmt) return fail<std::vector<Taken>>(std::move(stmt.error()));
    while (rows.size() < limit) {
      // A failure of the query part way through ends the list there.
      auto more = stmt->step();
      if (!more || !*more) break;
      auto row = read_row(std::as_const(*stmt));
      if (row) {
        // Only for storing the row again: read as SQLite converts them.
        rows.push_back(
            {std::move(*row), stmt->column_int64(3), stmt->column_int64(4), stmt->column_int64(5)});
      } else if (unreadable == Unreadable::fail) {
        return fail<std::vector<Taken>>(std::move(row.error()));
      }
    }
  }
  if (rows.empty()) return rows;
  auto mark = db.prepare(kMarkWaiting);
  if (!mark) return fail<std::vector<Taken>>(std::move(mark.error()));
  std::vector<Taken> claimed;
  claimed.reserve(rows.size());
  std::optional<sql::Statement> defer;
  for (Taken& row : rows) {
    if (defer_if && deferred && defer_if(drained_text(row.row.from_id, row.row.body))) {
      if (!defer) {
        auto prepared = db.prepare(kDeferWaiting);
        if (!prepared) return fail<std::vector<Taken>>(std::move(prepared.error()));
        defer.emplace(std::move(*prepared));
      }
      auto changed = defer->execute({row.row.id});
      if (!changed) return fail<std::vector<Taken>>(std::move(changed.error()));
      if (*changed == 1) deferred->push_back(std::move(row));
      continue;
    }
    auto changed = mark->execute({row.row.id});
    if (!changed) return fail<std::vector<Taken>>(std::move(changed.error()));
    if (*changed == 1) claimed.push_back(std::move(row));
  }
  return claimed;
}

Result<std::vector<Taken>> claim(sql::Connection& db, std::string_view select, std::size_t limit,
                                 Unreadable unreadable, bool remove_history = true) {
  return in_write_transaction<std::vector<Taken>>(db, [&](sql::Connection& c) {
    return take_rows(c, select, limit, unreadable, remove_history);
  });
}

/// With `deferred`, the rows the filter's `defer_if` deferred go there
/// (none when the claim failed, which deferred nothing).
Result<std::vector<Taken>> claim(sql::Connection& db, const ClaimFilter& filter,
                                 std::vector<Taken>* deferred = nullptr) {
  auto taken = in_write_transaction<std::vector<Taken>>(db, [&](sql::Connection& c) {
    if (deferred) deferred->clear();
    return take_rows(c, filter.include_deferred ? kSelectAll : kSelectNonDeferred,
                     filter.limit.value_or(std::numeric_limits<std::size_t>::max()),
                     Unreadable::skip, filter.remove_history, filter.defer_if, deferred);
  });
  if (!taken && deferred) deferred->clear();
  return taken;
}

Result<std::vector<Taken>> claim(std::string_view id, const fs::path& root, std::string_view select,
                                 std::size_t limit, Unreadable unreadable) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  return claim(*db, select, limit, unreadable);
}

Result<std::vector<Taken>> claim(std::string_view id, const fs::path& root,
                                 const ClaimFilter& filter) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  return claim(*db, filter);
}

ClaimedRow claimed_row(const Taken& taken) {
  return {taken.row.id, drained_text(taken.row.from_id, taken.row.body)};
}

std::vector<ClaimedRow> claimed_rows(const std::vector<Taken>& rows) {
  std::vector<ClaimedRow> out;
  out.reserve(rows.size());
  for (const Taken& row : rows) out.push_back(claimed_row(row));
  return out;
}

std::vector<std::string> texts_of(const std::vector<Taken>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Taken& row : rows) texts.push_back(drained_text(row.row.from_id, row.row.body));
  return texts;
}

// Runs `work` in a write transaction, again while the database stays busy:
// rows left marked by a failed put-back are never shown, so a lock held
// longer than one busy time-out is waited out a few times.
// Each try opens the spool afresh, so a file put in the spool's place
// meanwhile gets the rows, not the one that was taken away.
template <class F>
Result<void> persistently(std::string_view id, const fs::path& root, F work) {
  Result<int> r = 0;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    auto db = open_spool(id, root);
    if (!db) return std::unexpected(std::move(db.error()));
    r = in_write_transaction<int>(*db, work);
    if (r) return {};
    if (r.error().kind != ErrorKind::busy) break;
  }
  return std::unexpected(std::move(r.error()));
}

// Claimed rows back to waiting. A row that is gone (removed as old while it
// was out) is stored again as it was, under its own id, so it keeps its place.
Result<void> put_back(std::string_view id, const std::vector<Taken>& rows, const fs::path& root) {
  if (rows.empty()) return {};
  return persistently(id, root, [&](sql::Connection& db) -> Result<int> {
    auto unmark = db.prepare(kUnmark);
    if (!unmark) return fail<int>(std::move(unmark.error()));
    std::optional<sql::Statement> restore;
    for (const Taken& row : rows) {
      auto changed = unmark->execute({row.row.id});
      if (!changed) return fail<int>(std::move(changed.error()));
      if (*changed == 1) continue;
      if (!restore) {
        auto prepared = db.prepare(kRestore);
        if (!prepared) return fail<int>(std::move(prepared.error()));
        restore.emplace(std::move(*prepared));
      }
      if (auto r = restore->execute({row.row.id, row.row.from_id, row.row.body, row.created_at,
                                     row.ttl_seconds, row.deferred});
          !r) {
        return fail<int>(std::move(r.error()));
      }
    }
    return 0;
  });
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

Result<std::int64_t> count(sql::Connection& db, std::string_view query) {
  auto n = db.query_row(query, {util::now_secs()},
                        [](const sql::Statement& s) { return s.get_int64(0); });
  if (!n) return fail<std::int64_t>(std::move(n.error()));
  return n->value_or(0);
}

Result<std::int64_t> count(std::string_view id, const fs::path& root, std::string_view query) {
  auto db = open_spool(id, root);
  if (!db) return std::unexpected(std::move(db.error()));
  return count(*db, query);
}

// Writes claimed rows out and puts back what was not written.
Result<HandOut> settle_claim(std::string_view id, const fs::path& root,
                             Result<std::vector<Taken>> rows, const RowWriter& write) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  HandOut out;
  if (rows->empty()) return out;
  // From `first` on, the rows were not written: back they go.
  const auto put_back_from = [&](std::size_t first) {
    const std::vector<Taken> rest(rows->begin() + static_cast<std::ptrdiff_t>(first), rows->end());
    if (put_back(id, rest, root)) {
      out.returned = rest.size();
    } else {
      out.stranded = rest.size();
    }
  };
  std::size_t written = 0;
  try {
    written = std::min(write(claimed_rows(*rows)), rows->size());
  } catch (...) {
    put_back_from(0);
    throw;
  }
  out.shown = written;
  if (written < rows->size()) put_back_from(written);
  return out;
}

bool has_indexes(sql::Connection& db) {
  auto stmt = db.prepare(kIndexList);
  if (!stmt) return false;
  std::size_t found = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    const std::string name = stmt->column_text(1);
    found += static_cast<std::size_t>(std::ranges::count(kIndexNames, name));
  }
  return found == std::size(kIndexNames);
}

// The table, its columns and its indexes. Each runs only while something
// is missing: a spool that has them all costs two lookups in the schema the
// journal pragma has just read, and one pragma. What another process adds
// meanwhile is made again "IF NOT EXISTS", or fails as already there.
sql::Result<void> ensure_schema(sql::Connection& db) {
  if (!std::ranges::all_of(kMigratedColumns,
                           [&](const char* column) { return db.has_column("messages", column); })) {
    if (auto r = db.exec(kSchema); !r) return r;
    // Each adds a column that only an older schema lacks; one whose column
    // is there already fails, and that is as it should be.
    for (const char* m : kMigrations) (void)db.exec(m);
  }
  if (!has_indexes(db)) return db.exec(kIndexes);
  return {};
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
  db->set_busy_timeout(kBusyTimeoutMs);
  if (auto r = db->exec_waiting("PRAGMA journal_mode=WAL", kBusyTimeoutMs); !r) {
    return fail<sql::Connection>(r.error());
  }
  // In WAL mode a commit that is not flushed still survives the end of its
  // process, however it ends; only a power loss can take the last ones back.
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return fail<sql::Connection>(r.error());
  db->checkpoint_at(kCheckpointFrames);
  if (auto r = ensure_schema(*db); !r) return fail<sql::Connection>(r.error());
  return std::move(*db);
}

Result<sql::Connection> open_spool_for_batches(std::string_view id, const fs::path& root) {
  auto db = open_spool(id, root);
  if (db) db->checkpoint_at(kBatchCheckpointFrames);
  return db;
}

void end_batches(sql::Connection& db) {
  db.checkpoint_at(kCheckpointFrames);
  db.copy_log_if_past(kCheckpointFrames);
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

Result<std::int64_t> pending_count(sql::Connection& db) { return count(db, kCount); }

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
  auto rows = claim(id, root, filter);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return claimed_rows(*rows);
}

Result<void> unclaim(std::string_view id, const std::vector<std::int64_t>& row_ids,
                     const fs::path& root) {
  if (row_ids.empty()) return {};
  return persistently(id, root, [&](sql::Connection& db) -> Result<int> {
    auto unmark = db.prepare(kUnmark);
    if (!unmark) return fail<int>(std::move(unmark.error()));
    for (const std::int64_t row : row_ids) {
      if (auto r = unmark->execute({row}); !r) return fail<int>(std::move(r.error()));
    }
    return 0;
  });
}

Result<HandOut> hand_out_rows(std::string_view id, const fs::path& root, const ClaimFilter& filter,
                              const RowWriter& write) {
  // The claim's connection closes before the rows are written.
  std::vector<Taken> deferred;
  auto rows = [&]() -> Result<std::vector<Taken>> {
    auto db = open_spool(id, root);
    if (!db) return std::unexpected(std::move(db.error()));
    return claim(*db, filter, &deferred);
  }();
  auto out = settle_claim(id, root, std::move(rows), write);
  if (out) out->deferred = claimed_rows(deferred);
  return out;
}

Result<HandOut> hand_out_rows(sql::Connection& db, std::string_view id, const fs::path& root,
                              const ClaimFilter& filter, const RowWriter& write) {
  std::vector<Taken> deferred;
  auto out = settle_claim(id, root, claim(db, filter, &deferred), write);
  if (out) out->deferred = claimed_rows(deferred);
  return out;
}

Result<HandOut> hand_out(std::string_view id, const fs::path& root, const ClaimFilter& filter,
                         const std::function<bool(const std::vector<ClaimedRow>&)>& show) {
  return hand_out_rows(id, root, filter, [&](const std::vector<ClaimedRow>& rows) {
    return show(rows) ? rows.size() : std::size_t{0};
  });
}

Result<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root) {
  auto rows = claim(id, root, kSelectAll, 1, Unreadable::fail);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(texts_of(*rows).front());
}

Result<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root) {
  auto rows = claim(id, root, {.include_deferred = true});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return texts_of(*rows);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root) {
  auto rows = claim(id, root, {.include_deferred = false});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return texts_of(*rows);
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
    // An error leaves the transaction open; closing the connection discards it.
    if (auto r = mark->execute({row}); !r) return fail<void>(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) return fail<void>(r.error());
  return {};
}

}  // namespace vurn::common
