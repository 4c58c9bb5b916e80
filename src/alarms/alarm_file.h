#pragma once
/// The alarm file of a Self, `pulses/<self_id>.json`: the alarms that have not
/// fired yet. Readers take it without a lock (it is only ever replaced whole by
/// a rename); every writer changes it through `update_alarm_file`, which holds
/// the lock file beside it around its read-modify-write, so no writer loses
/// an entry another has just added or leaves one another has just removed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vurn::alarms {

namespace fs = std::filesystem;

/// One scheduled alarm.
struct PulseEntry {
  /// When it is due, in UNIX seconds.
  std::int64_t epoch = 0;
  /// The body, delivered verbatim inside the fired text.
  std::string message;
  bool operator==(const PulseEntry&) const = default;
};

/// What `load_with_mtime` found.
struct LoadedAlarms {
  std::vector<PulseEntry> entries;
  /// The file's modification time; nothing when the file is missing or its
  /// time cannot be read.
  std::optional<fs::file_time_type> mtime;
  /// False when the file exists but could not be read or is not a JSON array:
  /// `entries` is then empty without the file being empty.
  bool readable = true;
};

/// The entries of an alarm file, its modification time and whether it read
/// cleanly. A missing file is an empty, readable list without a time. Elements
/// that are not an object with an integer "epoch" (signed 64-bit) and a string
/// "message" are dropped. Never fails.
LoadedAlarms load_with_mtime(const fs::path& path);

/// The entries of a JSON text by the rule above; nothing when the text is not
/// a JSON array.
std::optional<std::vector<PulseEntry>> parse_alarm_list(std::string_view text);

/// The written form: "[]" for no entries, otherwise the two-space layout of
/// JSON.stringify with "epoch" before "message"; no line break at the end.
std::string alarm_file_text(const std::vector<PulseEntry>& entries);

/// Replaces the file with the written form of `entries` through a sibling
/// and a rename, then asks for it to be flushed to disk. Creates no
/// directory. The result says whether the replacement happened (a failed
/// flush is not an error).
[[nodiscard]] std::expected<void, std::error_code> write_back_checked(
    const fs::path& path, const std::vector<PulseEntry>& entries);
/// `write_back_checked` with every error ignored.
void write_back(const fs::path& path, const std::vector<PulseEntry>& entries);

/// How long a writer waits for another writer's lock before giving up.
inline constexpr std::chrono::milliseconds ALARM_LOCK_TIMEOUT{10000};

/// Under the file's lock: reads the current list, lets `change` edit it and,
/// writes it back when the list differs from what was read or the file is
/// missing. Returns the list
/// as the file now holds it, or a one-line error: the lock was not had within
/// `lock_timeout`, the file exists but cannot be read or is not a JSON array
/// (it is then left untouched, so a damaged file is never overwritten), or
/// the write failed. A missing file counts as an empty list.
[[nodiscard]] std::expected<std::vector<PulseEntry>, std::string> update_alarm_file(
    const fs::path& path, const std::function<void(std::vector<PulseEntry>&)>& change,
    std::chrono::milliseconds lock_timeout = ALARM_LOCK_TIMEOUT);

/// Appends each entry of `wanted` that `entries` lacks, counting repeats: an
/// entry wanted twice and present once is appended once.
void add_missing(std::vector<PulseEntry>& entries, const std::vector<PulseEntry>& wanted);

/// Removes one occurrence of each of `gone` from `entries` (an entry is
/// matched by its epoch and message); entries of `gone` not found are skipped.
void remove_each(std::vector<PulseEntry>& entries, const std::vector<PulseEntry>& gone);

}  // namespace vurn::alarms
