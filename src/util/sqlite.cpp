#include "util/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "util/path.h"

namespace vurn::util::sqlite {

static_assert(open_readonly == SQLITE_OPEN_READONLY);
static_assert(open_readwrite == SQLITE_OPEN_READWRITE);
static_assert(open_create == SQLITE_OPEN_CREATE);
static_assert(open_nofollow == SQLITE_OPEN_NOFOLLOW);

namespace {

Error error_of(sqlite3* db, int code) {
  if (db == nullptr) return Error{code, sqlite3_errstr(code)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

Error mismatch(int column, const char* wanted) {
  return Error{SQLITE_MISMATCH, "column " + std::to_string(column) + " is not " + wanted};
}

// Set once, before SQLite's first use in the process: most processes open
// one or two databases for a few statements, so nothing is set up ahead.
// No memory statistics (each allocation would take a lock for them), and no
// page cache allocated in bulk at each open (its pages were each touched,
// and so faulted in, before the first read).
void configure_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

bool is_busy(const Error& error) { return (error.code & 0xFF) == SQLITE_BUSY; }

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error() const { return error_of(sqlite3_db_handle(stmt_), SQLITE_ERROR); }

Result<void> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, const Param& value) {
  switch (value.kind_) {
    case Param::Kind::null: return bind_null(index);
    case Param::Kind::integer: return bind_int64(index, value.int_);
    case Param::Kind::text: return bind_text(index, value.text_);
  }
  return bind_null(index);
}

Result<void> Statement::bind_all(std::initializer_list<Param> values) {
  int index = 1;
  for (const Param& v : values) {
    if (auto b = bind(index++, v); !b) return b;
  }
  return {};
}

Result<std::int64_t> Statement::execute(std::initializer_list<Param> values) {
  reset();
  if (auto b = bind_all(values); !b) return std::unexpected(std::move(b.error()));
  if (auto r = run(); !r) return std::unexpected(std::move(r.error()));
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Type Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Type::integer;
    case SQLITE_FLOAT: return Type::real;
    case SQLITE_TEXT: return Type::text;
    case SQLITE_BLOB: return Type::blob;
    default: return Type::null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // The byte count comes after the text conversion, as SQLite requires.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

Result<std::int64_t> Statement::get_int64(int column) const {
  if (column < 0 || column >= column_count()) return std::unexpected(mismatch(column, "present"));
  if (column_type(column) != Type::integer) return std::unexpected(mismatch(column, "an integer"));
  return column_int64(column);
}

Result<std::string> Statement::get_text(int column) const {
  if (column < 0 || column >= column_count()) return std::unexpected(mismatch(column, "present"));
  if (column_type(column) != Type::text) return std::unexpected(mismatch(column, "a text"));
  return column_text(column);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
  configure_once();
  sqlite3* db = nullptr;
  // SQLite takes file names as UTF-8 on every platform.
  const std::string name = to_utf8(file);
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    checkpoints_ = std::move(other.checkpoints_);
  }
  return *this;
}

Connection::~Connection() {
  // Closing discards an open transaction (it is rolled back).
  sqlite3_close_v2(db_);
}

Result<void> Connection::close() {
  if (db_ == nullptr) return {};
  if (sqlite3_close(db_) != SQLITE_OK) return std::unexpected(last_error());
  db_ = nullptr;
  return {};
}

Error Connection::last_error() const { return error_of(db_, SQLITE_ERROR); }

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<void> Connection::exec_waiting(const char* sql, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int pause_ms = 1;
  for (;;) {
    auto r = exec(sql);
    if (r || !is_busy(r.error()) || std::chrono::steady_clock::now() >= deadline) {
      return r;
    }
    // Each try ends its statement, so no lock is held while waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min(pause_ms * 2, 25);
  }
}

void Connection::set_busy_timeout(int ms) {
  sqlite3_busy_timeout(db_, ms);
  busy_timeout_ms_ = ms;
  if (checkpoints_) checkpoints_->busy_timeout_ms = ms;
}

namespace {

// A log this many times its checkpoint size is copied even if that means
// waiting for the other connections, so it cannot grow without end while
// the database is never idle.
constexpr int kOverdueFactor = 16;

// Runs after every commit that wrote to the log, with the lock released.
int checkpoint_hook(void* arg, sqlite3* db, const char* schema, int frames) {
  auto& policy = *static_cast<CheckpointPolicy*>(arg);
  policy.log_frames = frames;
  if (frames < policy.frames) return SQLITE_OK;
  const bool overdue = frames >= policy.frames * kOverdueFactor;
  // Waiting for a reader or writer would make this commit pay for the
  // others; a later commit copies the log instead.
  sqlite3_busy_timeout(db, overdue ? policy.busy_timeout_ms : 0);
  int left = frames;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, &left, nullptr) ==
      SQLITE_OK) {
    policy.log_frames = left;
  }
  sqlite3_busy_timeout(db, policy.busy_timeout_ms);
  // The commit stands whatever the checkpoint did.
  return SQLITE_OK;
}

}  // namespace

void Connection::checkpoint_at(int frames) {
  if (!checkpoints_) checkpoints_ = std::make_unique<CheckpointPolicy>();
  checkpoints_->frames = std::max(frames, 1);
  checkpoints_->busy_timeout_ms = busy_timeout_ms_;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db_, checkpoint_hook, checkpoints_.get());
}

void Connection::copy_log_if_past(int frames) {
  if (!checkpoints_ || checkpoints_->log_frames < frames) return;
  sqlite3_busy_timeout(db_, 0);
  int left = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &left, nullptr) ==
      SQLITE_OK) {
    checkpoints_->log_frames = left;
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

bool Connection::has_column(const char* table, const char* column) {
  return sqlite3_table_column_metadata(db_, "main", table, column, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt);
}

Result<std::int64_t> Connection::execute(std::string_view sql,
                                         std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return sqlite3_changes64(db_);
}

}  // namespace vurn::util::sqlite
