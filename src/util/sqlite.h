#pragma once
/// A thin RAII layer over SQLite's C API: connections, prepared statements with
/// positional parameters, and errors as values carrying SQLite's own message.
/// Values always travel as bound parameters; statement texts are fixed.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vurn::util::sqlite {

/// A failed SQLite call: the (extended) result code and SQLite's message.
struct Error {
  int code = 0;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

/// True when the error is SQLite's "database is locked" (SQLITE_BUSY, any
/// extended code): another connection held a lock past the busy time-out.
bool is_busy(const Error& error);

/// Flags for `Connection::open` (the values of SQLite's own open flags).
inline constexpr int open_readonly = 0x1;
inline constexpr int open_readwrite = 0x2;
inline constexpr int open_create = 0x4;
/// A symbolic link at the database's name (or its journal's) fails the open
/// instead of being followed.
inline constexpr int open_nofollow = 0x01000000;

/// The storage class of a column value in the current row.
enum class Type { integer, real, text, blob, null };

/// One positional parameter: null, a 64-bit integer or a text (bytes, copied
/// by SQLite when bound).
class Param {
 public:
  Param(std::nullptr_t) : kind_(Kind::null) {}
  template <std::integral T>
  Param(T value) : kind_(Kind::integer), int_(static_cast<std::int64_t>(value)) {}
  Param(std::string_view value) : kind_(Kind::text), text_(value) {}
  Param(const std::string& value) : kind_(Kind::text), text_(value) {}
  Param(const char* value) : kind_(Kind::text), text_(value) {}

 private:
  friend class Statement;
  enum class Kind { null, integer, text };
  Kind kind_;
  std::int64_t int_ = 0;
  std::string_view text_;
};

/// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind(int index, const Param& value);
  /// Binds the values to ?1, ?2, ... in order.
  [[nodiscard]] Result<void> bind_all(std::initializer_list<Param> values);
  /// Rewinds the statement, binds `values` to ?1.. and runs it to completion:
  /// one prepared statement run many times. Returns the number of rows it
  /// changed.
  [[nodiscard]] Result<std::int64_t> execute(std::initializer_list<Param> values);

  /// Runs one step: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  /// Steps until the statement is done, ignoring any rows.
  [[nodiscard]] Result<void> run();
  /// Rewinds the statement and clears its bindings.
  void reset();

  int column_count() const;
  Type column_type(int column) const;
  /// The value converted the way SQLite converts it (NULL gives 0 or "").
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  /// The value only when it is stored as an integer.
  [[nodiscard]] Result<std::int64_t> get_int64(int column) const;
  /// The value only when it is stored as text.
  [[nodiscard]] Result<std::string> get_text(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error error() const;
  sqlite3_stmt* stmt_;
};

/// What `Connection::checkpoint_at` set, as its log hook reads it.
struct CheckpointPolicy {
  int frames = 0;
  int busy_timeout_ms = 0;
  /// The log's size in pages after this connection's last commit.
  int log_frames = 0;
};

/// An open database connection, closed when it goes out of scope. Statements
/// prepared on it must be destroyed before it.
class Connection {
 public:
  /// Opens (and with `open_create` creates) the database file at `file`.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& file, int flags);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        busy_timeout_ms_(other.busy_timeout_ms_),
        checkpoints_(std::move(other.checkpoints_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Closes the connection now (the destructor does so otherwise). Fails, and
  /// leaves the connection open, while statements prepared on it still exist.
  [[nodiscard]] Result<void> close();

  /// Runs statement text without parameters (pragmas, schema, transactions).
  [[nodiscard]] Result<void> exec(const char* sql);
  /// Like `exec`, but runs the text again while SQLite reports the database
  /// busy, for up to `timeout_ms`. For statements that SQLite fails at once
  /// instead of calling the busy handler, such as switching the journal mode
  /// of a database that other connections are opening at the same moment.
  [[nodiscard]] Result<void> exec_waiting(const char* sql, int timeout_ms);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  /// How long a statement waits for a lock another connection holds before
  /// it fails busy (SQLite's busy time-out).
  void set_busy_timeout(int ms);

  /// For a database in WAL mode that many short-lived connections open, one
  /// after the other: closing the connection no longer copies the log into
  /// the database (which costs a flush of both files and a new log for the
  /// next connection); instead a commit that leaves the log at `frames`
  /// pages or more copies it and truncates it to empty, when no other
  /// connection uses the log at that moment. A later commit tries again
  /// otherwise, and waits for the others once the log is far past its size.
  /// The first connection to open the database reads the log again, so its
  /// size bounds what each connection pays. Set the busy time-out first.
  void checkpoint_at(int frames);

  /// When this connection's last commit left the log at `frames` pages or
  /// more: copies it into the database now and empties it, unless another
  /// connection uses it at this moment (then a later commit does). Waits for
  /// no one. Needs `checkpoint_at` first.
  void copy_log_if_past(int frames);

  /// True when `table` of the main database has a column named `column`:
  /// asked of the schema as this connection last read it (it reads it when
  /// it has not yet), with no statement compiled. A change another
  /// connection made since shows after this one's next statement. False also
  /// when the schema cannot be read; the statement that needs the column
  /// then reports why.
  bool has_column(const char* table, const char* column);

  /// Prepares `sql`, binds `params` to ?1.. and runs it to completion.
  /// Returns the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql,
                                             std::initializer_list<Param> params = {});

  /// Runs a query and reads its first row with `read` (a callable taking the
  /// statement and returning Result<T>). Nothing when the query yields no row.
  template <class F>
  auto query_row(std::string_view sql, std::initializer_list<Param> params, F&& read)
      -> Result<std::optional<typename std::invoke_result_t<F, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Statement&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind_all(params); !b) return std::unexpected(std::move(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<T>();
    auto value = std::forward<F>(read)(std::as_const(*stmt));
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  /// SQLite's message for the last failed call on this connection.
  Error last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  int busy_timeout_ms_ = 0;
  /// What the log hook reads; on the heap, so it stays where it is while the
  /// connection moves.
  std::unique_ptr<CheckpointPolicy> checkpoints_;
};

}  // namespace vurn::util::sqlite
