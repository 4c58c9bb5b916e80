#pragma once
/// A perch's message spool: the SQLite database `spool.db` in the perch's
/// directory below a root (the vurnery directory), holding messages that did
/// not reach a running listener or were meant to wait. Every operation opens
/// its own connection and closes it before returning.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.h"

namespace vurn::common {

/// A failed spool operation.
struct SpoolError {
  enum class Kind {
    invalid_id,  ///< the perch id is not one path component; nothing was touched
    filesystem,  ///< the perch directory could not be created
    database,    ///< SQLite reported an error
  };
  Kind kind;
  /// One line: SQLite's message, the file-system error, or the refused id.
  std::string message;
};

template <class T>
using SpoolResult = std::expected<T, SpoolError>;

/// One waiting row as `peek_all` returns it.
struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpooledMessage&) const = default;
};

/// Opens `<root>/<id>/spool.db` (creating the directory and the file when
/// missing) in WAL mode with a 5000 ms busy time-out, the table in place.
SpoolResult<util::sqlite::Connection> open_spool(std::string_view id,
                                                 const std::filesystem::path& root);

/// Stores a waiting message from `from_id` (may be empty) for `target`, then
/// writes the `.has-messages` flag in the target's perch directory.
SpoolResult<void> spool_message(std::string_view target, std::string_view from_id,
                                std::string_view body, const std::filesystem::path& root);
/// The same, stored for deferred delivery.
SpoolResult<void> spool_message_deferred(std::string_view target, std::string_view from_id,
                                         std::string_view body,
                                         const std::filesystem::path& root);

/// Waiting, unexpired rows.
SpoolResult<std::int64_t> pending_count(std::string_view id, const std::filesystem::path& root);
/// Waiting, unexpired rows that are not deferred.
SpoolResult<std::int64_t> pending_count_non_deferred(std::string_view id,
                                                     const std::filesystem::path& root);

/// Every waiting row in order of arrival, after purging expired rows. Marks nothing.
SpoolResult<std::vector<SpooledMessage>> peek_all(std::string_view id,
                                                  const std::filesystem::path& root);

/// Hands out the oldest waiting row (deferred ones included) and marks it delivered.
SpoolResult<std::optional<std::string>> drain_one(std::string_view id,
                                                  const std::filesystem::path& root);
/// Hands out every waiting row (deferred ones included), marking each as it goes.
/// When a mark fails the error is returned and rows marked before it stay delivered.
SpoolResult<std::vector<std::string>> drain_all(std::string_view id,
                                                const std::filesystem::path& root);
/// Like `drain_all`, leaving deferred rows waiting.
SpoolResult<std::vector<std::string>> drain_non_deferred(std::string_view id,
                                                         const std::filesystem::path& root);

/// Marks the rows with these ids delivered, all in one transaction (all or none).
SpoolResult<void> mark_delivered(std::string_view id, const std::vector<std::int64_t>& row_ids,
                                 const std::filesystem::path& root);

/// The oldest waiting row that is not deferred, after purging expired rows;
/// nothing when none waits. Marks nothing: a caller that hands the row out
/// marks it with `mark_one_delivered` once it has been shown.
SpoolResult<std::optional<SpooledMessage>> peek_one_non_deferred(std::string_view id,
                                                                 const std::filesystem::path& root);

/// Marks the row `row_id` delivered if it is still waiting. True when this
/// call marked it; false when it was delivered already (or is gone).
SpoolResult<bool> mark_one_delivered(std::string_view id, std::int64_t row_id,
                                     const std::filesystem::path& root);

/// Deletes rows whose positive lifetime has run out.
SpoolResult<void> purge_expired(util::sqlite::Connection& db);

/// Current UNIX seconds; stops the process when the clock stands before 1970.
std::int64_t unix_now();

/// What a drain hands out for one row: the body, preceded by
/// "__REPLY_TO__:<from_id>" and a line feed when there is a sender.
std::string drained_text(std::string_view from_id, std::string_view body);

}  // namespace vurn::common
