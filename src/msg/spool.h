#pragma once
/// A perch's message spool: the SQLite database `spool.db` in the perch's
/// directory below a root (the vurnery directory), holding messages that did
/// not reach a running listener or were meant to wait. Every operation opens
/// its own connection and closes it before returning.
///
/// Rows handed out stay in the table, marked delivered, until a claim finds
/// them stored more than a day before: then it removes them, so a spool
/// holds what waits and about a day of history. An index on the waiting rows
/// keeps drains and counts from reading that history.
///
/// Connections run WAL with `synchronous=NORMAL` and a 5000 ms busy time-out;
/// a hand-out may keep one connection for all its batches (`hand_out_rows` on
/// a `Connection`). A close does not copy the log into the database: the
/// commit that leaves it at 64 pages does, without waiting for other
/// connections (a batched hand-out lets it grow to 1024 pages and copies it
/// once at its end). Switching to WAL is retried for up to 5 s while SQLite
/// reports it busy, since SQLite fails that pragma at once instead of
/// waiting. The column migrations and index statements run only when
/// something is missing (read off the schema SQLite has read, and one pragma
/// of the indexes); the table's own text stays as older versions wrote it.
///
/// A drain claims its rows in one "BEGIN IMMEDIATE" transaction (select, then
/// mark only rows still `delivered = 0`), so concurrent drains never share a
/// row and a failed or busy drain marks nothing. `hand_out` claims, lets the
/// caller write with no lock held, and `unclaim`s (back to waiting) what the
/// write did not take; a row another claim removed meanwhile is stored again.
/// A hook takes every row in one claim, a `poll` takes them in batches on one
/// connection. Old delivered rows are removed by the first batch of a
/// hand-out only, and not at all while the oldest row is within the day.
///
/// A failed operation is an `Error`: `bad_perch_id` when the id is not one
/// path component (nothing was touched), `data_home` when the perch directory
/// could not be created, `busy` when another connection held the database
/// past the busy time-out, else `failed` (SQLite's message).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "util/sqlite.h"

namespace vurn::common {

/// One waiting row as `peek_all` returns it.
struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpooledMessage&) const = default;
};

/// Opens `<root>/<id>/spool.db` (creating the directory and the file when
/// missing) in WAL mode with a 5000 ms busy time-out, the table, its columns
/// and its indexes in place. Commits are not flushed to disk one by one
/// (synchronous NORMAL): each survives its process's end, a power loss can
/// take back the last ones. The log is copied into the database once it has
/// grown, not at every close.
[[nodiscard]] Result<util::sqlite::Connection> open_spool(std::string_view id,
                                                          const std::filesystem::path& root);

/// Stores a waiting message from `from_id` (may be empty) for `target`, then
/// writes the `.has-messages` flag in the target's perch directory.
[[nodiscard]] Result<void> spool_message(std::string_view target, std::string_view from_id,
                                         std::string_view body, const std::filesystem::path& root);
/// The same, returning the new row's id (for `mark_delivered` once it is done with).
[[nodiscard]] Result<std::int64_t> spool_message_row(std::string_view target,
                                                     std::string_view from_id,
                                                     std::string_view body,
                                                     const std::filesystem::path& root);
/// The same, stored for deferred delivery.
[[nodiscard]] Result<void> spool_message_deferred(std::string_view target, std::string_view from_id,
                                                  std::string_view body,
                                                  const std::filesystem::path& root);

/// Waiting, unexpired rows.
[[nodiscard]] Result<std::int64_t> pending_count(std::string_view id,
                                                 const std::filesystem::path& root);
/// Waiting, unexpired rows that are not deferred.
[[nodiscard]] Result<std::int64_t> pending_count_non_deferred(std::string_view id,
                                                              const std::filesystem::path& root);

/// Every waiting row in order of arrival, after purging expired rows. Marks nothing.
[[nodiscard]] Result<std::vector<SpooledMessage>> peek_all(std::string_view id,
                                                           const std::filesystem::path& root);

// ---- Taking rows out ----
//
// Every drain takes its rows in one "BEGIN IMMEDIATE" transaction: the write
// lock is held from the select to the commit, and a row is marked only while
// it still reads `delivered = 0`. Two drains of one spool therefore never
// take the same row, and a drain that fails (a busy database included)
// marks nothing.
//
// Showing a row is a second step that can fail (a closed or full output).
// Holding the write lock while writing out would stall every sender of the
// perch behind a slow reader, so the rows are claimed first, shown with no
// lock held, and put back to waiting (`unclaim`) when showing them failed.
// A row is thereby shown once or stays waiting; only a process killed
// between its claim and its write can lose what it had claimed.
// `hand_out` and `hand_out_rows` do the three steps for a caller; they put a
// row back even when it was removed as old meanwhile.

/// One row taken out of the spool: its id and its drained text.
struct ClaimedRow {
  std::int64_t id = 0;
  std::string text;
  bool operator==(const ClaimedRow&) const = default;
};

/// Which waiting rows a claim takes, oldest first.
struct ClaimFilter {
  /// Deferred rows too (the hooks), or only ordinary ones (`poll`).
  bool include_deferred = true;
  /// At most this many rows; every waiting row when absent.
  std::optional<std::size_t> limit = std::nullopt;
  /// Whether the claim also removes the history older than a day. That
  /// reads the rows stored before the last day's first one, waiting ones
  /// too, so a caller that claims batch after batch does it once.
  bool remove_history = true;
  /// Rows whose drained text this holds for are not taken: the claim's own
  /// transaction defers them, so they wait for the hooks (a stream that
  /// cannot print them whole). Only `hand_out_rows` looks at it.
  std::function<bool(const std::string& text)> defer_if = {};
};

/// Takes waiting rows: purges expired rows, selects the waiting ones and
/// marks them delivered, all in one write transaction. Rows that cannot be
/// read are left out and stay waiting. On any error nothing is marked.
[[nodiscard]] Result<std::vector<ClaimedRow>> claim_waiting(std::string_view id,
                                                            const std::filesystem::path& root,
                                                            const ClaimFilter& filter = {});

/// Puts claimed rows back to waiting after showing them failed: each row
/// that reads delivered goes back to 0, in one write transaction, tried again
/// while the database stays busy (three busy time-outs at most). A row that
/// is no longer there stays away; `hand_out` stores such a row again.
[[nodiscard]] Result<void> unclaim(std::string_view id, const std::vector<std::int64_t>& row_ids,
                                   const std::filesystem::path& root);

/// What one hand-out came to. `returned` and `stranded` never both count.
struct HandOut {
  std::size_t shown = 0;               ///< rows written out; they stay delivered
  std::size_t returned = 0;            ///< rows that were not written; waiting again
  std::size_t stranded = 0;            ///< rows that were not written and could not be put back
  std::vector<ClaimedRow> deferred{};  ///< rows the filter's `defer_if` deferred
  bool show_failed() const { return returned + stranded > 0; }
};

/// Claims the rows `filter` selects and hands them to `show`, which writes
/// them out and returns true only once they were written and flushed. When
/// it returns false (or throws, which goes on to the caller) the rows are put
/// back with `unclaim`. `show` is not called when nothing waits. An error
/// means the claim itself failed and nothing was taken.
[[nodiscard]] Result<HandOut> hand_out(
    std::string_view id, const std::filesystem::path& root, const ClaimFilter& filter,
    const std::function<bool(const std::vector<ClaimedRow>&)>& show);

/// Writes claimed rows out, in order, and returns how many of them, counted
/// from the first, were written and flushed whole.
using RowWriter = std::function<std::size_t(const std::vector<ClaimedRow>&)>;

/// Claims the rows `filter` selects and hands them to `write`. The rows it
/// wrote stay delivered; the rest go back to waiting, as all of them do when
/// it throws (which goes on to the caller). `write` is not called when
/// nothing waits. An error means the claim itself failed and nothing was
/// taken.
[[nodiscard]] Result<HandOut> hand_out_rows(std::string_view id, const std::filesystem::path& root,
                                            const ClaimFilter& filter, const RowWriter& write);

/// The same, claiming on `db`, a connection to that spool the caller holds
/// (from `open_spool`), for a caller that hands rows out batch after batch:
/// the spool is opened once, each claim is still one write transaction of
/// its own, and no lock is held while `write` runs. Rows to put back go
/// through a connection of their own.
[[nodiscard]] Result<HandOut> hand_out_rows(util::sqlite::Connection& db, std::string_view id,
                                            const std::filesystem::path& root,
                                            const ClaimFilter& filter, const RowWriter& write);

/// `open_spool` for a caller that hands rows out batch after batch on one
/// connection: its commits let the log grow further before it is copied into
/// the database (while the connection is open no other one has to read the
/// log at its open), and `end_batches` copies it once at the end.
[[nodiscard]] Result<util::sqlite::Connection> open_spool_for_batches(
    std::string_view id, const std::filesystem::path& root);
/// The end of such a run: a log grown past what `open_spool` lets it reach
/// is copied into the database, so the next connection to open the spool
/// reads no more than usual.
void end_batches(util::sqlite::Connection& db);

/// `pending_count` on a connection the caller holds.
[[nodiscard]] Result<std::int64_t> pending_count(util::sqlite::Connection& db);

/// The drains below take rows for good: a caller that writes the texts out
/// somewhere that can fail uses `hand_out` instead.
///
/// Takes the oldest waiting row (deferred ones included). An oldest row that
/// cannot be read is an error, and nothing is taken.
[[nodiscard]] Result<std::optional<std::string>> drain_one(std::string_view id,
                                                           const std::filesystem::path& root);
/// Takes every waiting row (deferred ones included), in one transaction.
[[nodiscard]] Result<std::vector<std::string>> drain_all(std::string_view id,
                                                         const std::filesystem::path& root);
/// Like `drain_all`, leaving deferred rows waiting.
[[nodiscard]] Result<std::vector<std::string>> drain_non_deferred(
    std::string_view id, const std::filesystem::path& root);

/// Marks the rows with these ids delivered, all in one transaction (all or none).
[[nodiscard]] Result<void> mark_delivered(std::string_view id,
                                          const std::vector<std::int64_t>& row_ids,
                                          const std::filesystem::path& root);

/// Deletes rows whose positive lifetime has run out.
[[nodiscard]] Result<void> purge_expired(util::sqlite::Connection& db);

/// What a drain hands out for one row: the body, preceded by
/// "__REPLY_TO__:<from_id>" and a line feed when there is a sender.
std::string drained_text(std::string_view from_id, std::string_view body);

}  // namespace vurn::common
