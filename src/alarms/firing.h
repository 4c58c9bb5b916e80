#pragma once
/// Firing a Self's due alarms: each due entry becomes one "TIMED PULSE" text
/// in the Self's own spool (the Self as sender), and the fired entries leave
/// the alarm file. `SelfAlarms` is the whole step a live Self's `poll` runs
/// once per loop iteration.
///
/// Lines go to standard error: "[FIRE-ERROR]" and "[FIRE-PANIC]" always,
/// "[FIRE]" and "[DRAIN-DEBUG]" only while the trace switch is on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alarm_file.h"
#include "msg/spool.h"

namespace vurn::alarms {

/// Stores one fired text for `target`; the default is `spool_to_self`.
using SpoolWrite = std::function<Result<void>(std::string_view target, std::string_view text)>;

/// `spool_message` of `text` for `target` from `target`, below the vurnery directory.
[[nodiscard]] Result<void> spool_to_self(std::string_view target, std::string_view text);

/// The placeholder the "[FIRE-PANIC]" line shows instead of the fault itself.
inline constexpr std::string_view FIRE_PANIC_PLACEHOLDER = "spool write aborted; alarm dropped";

/// An instant as the fired text shows it: local "%Y-%m-%dT%H:%M:%S%:z", or
/// "epoch <n> (not representable as local time)" when it cannot be shown.
std::string alarm_time_text(std::int64_t epoch);

/// "TIMED PULSE (target=<due>; fired=<fired>): <message>", both times as
/// `alarm_time_text` writes them, the message unchanged.
std::string fired_text(std::int64_t due_epoch, std::int64_t fired_epoch, std::string_view message);

/// Fires one alarm into `target`'s spool. A spool error or a fault inside the
/// spool write is reported by its line and goes no further; nothing is retried.
void fire_alarm_entry(const PulseEntry& entry, std::string_view target,
                      const SpoolWrite& write = spool_to_self);

/// The entries split by a due test against `now_secs`.
struct FireResult {
  /// The entries not yet due, in their order.
  std::vector<PulseEntry> remaining;
  /// The entries fired, in list order (whatever became of their spool write).
  std::vector<PulseEntry> fired;
};

/// Fires every entry whose epoch is now or earlier, in list order.
FireResult fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target,
                               const SpoolWrite& write = spool_to_self);

/// When `cache` holds a due entry: under the alarm file's lock, fires the due
/// entries of the file at `path` as it is on disk (a file not written yet
/// holds `cache`) and writes the rest back; the cache then holds what the
/// file holds. So every holder of the same entries fires each of them once
/// between them, and entries another writer added meanwhile are kept. When
/// the lock or the file cannot be had nothing fires and the cache stays; when
/// the rest cannot be written the cache holds the entries not fired. An
/// empty cache returns at once without touching the file; with nothing due
/// neither cache nor file changes.
void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view target,
                          const std::filesystem::path& path,
                          const SpoolWrite& write = spool_to_self);

/// The earliest epoch strictly after `now_secs`; nothing when none is.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

/// The alarms of one live Self as its `poll` holds them.
class SelfAlarms {
 public:
  /// For the Self `self_id` and its alarm file `pulses/<self_id>.json`.
  explicit SelfAlarms(std::string self_id);
  SelfAlarms(std::string self_id, std::filesystem::path file, SpoolWrite write = spool_to_self);

  /// One step: reload the file when it changed, fire what is due in it (as
  /// `drain_due_into_cache` does, so two polls of one Self never both fire an
  /// entry), and return the second of the next alarm for
  /// `compute_loop_deadline`. An entry fired once never fires again from this
  /// object, even when the file could not be updated after it fired. Never
  /// throws.
  std::optional<std::int64_t> step();

  /// The alarms held now.
  const std::vector<PulseEntry>& cache() const { return cache_; }

 private:
  void reload_if_changed();

  std::string self_id_;
  std::filesystem::path file_;
  SpoolWrite write_;
  std::vector<PulseEntry> cache_;
  bool loaded_ = false;
  std::optional<std::filesystem::file_time_type> mtime_;
  /// Fired entries the file may still hold: its update failed.
  std::vector<PulseEntry> unconfirmed_;
};

}  // namespace vurn::alarms
