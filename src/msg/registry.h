#pragma once
/// The address book of running listeners: the SQLite database `.registry`
/// directly in a root directory (the vurnery directory), one row per perch id
/// with its listener's loopback address, the registering process and the time.
/// Every operation opens its own connection and closes it before returning;
/// the lookups never create the file and change nothing, not even the
/// schema or the journal mode, so a sender's lookup costs a read. Commits are not flushed one by
/// one (synchronous NORMAL); each commit copies the log into the database
/// and empties it, so a lookup has no log to read.
/// Where the file system ignores case, ids that differ only in case name one
/// perch directory and so share one row (`same_perch_id`).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/sqlite.h"

namespace vurn::common {

/// Opens `<root>/.registry` (creating the file, never a directory) in WAL mode
/// with a 5000 ms busy time-out, the table in place.
[[nodiscard]] util::sqlite::Result<util::sqlite::Connection> registry_open(
    const std::filesystem::path& root);

/// Records (or replaces) the row of perch `id`: the listener's address text
/// ("127.0.0.1:<port>"), this process's id and the local time stamp.
/// Named `register_agent` because `register` is a C++ keyword.
[[nodiscard]] util::sqlite::Result<void> register_agent(std::string_view id,
                                                        std::string_view address,
                                                        const std::filesystem::path& root);

/// The registered address of `id`; nothing when there is none or on any error.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& root);

/// The registered process id of `id`; nothing when there is none, when the
/// stored value is not an unsigned 32-bit number, or on any error.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& root);

/// One registry row as a sender reads it, address and process from the same row.
struct AgentRow {
  std::string address;
  /// Nothing when the stored value is not an unsigned 32-bit number.
  std::optional<std::uint32_t> pid;
};

/// The registered row of `id`; nothing when there is none or on any error.
std::optional<AgentRow> lookup_agent(std::string_view id, const std::filesystem::path& root);

/// Removes the row of `id` only while it still names process `pid`, so a
/// listener that registered the id since keeps its row. True when a row went.
[[nodiscard]] util::sqlite::Result<bool> unregister_pid(std::string_view id, std::uint32_t pid,
                                                        const std::filesystem::path& root);

/// Removes the row of `id`, whoever registered it. No row is no error.
[[nodiscard]] util::sqlite::Result<void> unregister(std::string_view id,
                                                    const std::filesystem::path& root);

}  // namespace vurn::common
