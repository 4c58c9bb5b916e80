#include "alarms/firing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "alarms/local_time.h"
#include "store/time.h"
#include "store/trace.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace vurn::alarms {
namespace {

namespace fs = std::filesystem;

/// How long a drain waits for a `new-alarm` that holds the file's lock.
constexpr std::chrono::milliseconds DRAIN_LOCK_TIMEOUT{2000};
/// A file changed this recently may change again within the same tick of its
/// modification time, so it is read again until it is older.
constexpr std::chrono::seconds RACY_MTIME{2};

void line(const std::string& text) { (void)util::write_line(stderr, text); }

void trace_line(const std::string& text) {
  if (common::trace::enabled()) line(text);
}

std::string entries_text(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out +=
        "(" + std::to_string(entries[i].epoch) + ", " + util::quoted_text(entries[i].message) + ")";
  }
  return out + "]";
}

/// The drain of `drain_due_into_cache` and of `SelfAlarms::step`. The
/// entries fired are the due ones of the alarm file as it is on disk, read
/// under its lock, so polls of one Self that each hold the same entries fire
/// each of them once between them; `cache` only says whether anything is
/// worth the lock. A missing file holds `cache` when `seed_missing` is set.
/// Fired entries whose removal could not be written stay in `unconfirmed`,
/// so this caller never fires them again, and are taken out at the next drain.
void drain(std::vector<PulseEntry>& cache, std::string_view target, const fs::path& path,
           std::vector<PulseEntry>& unconfirmed, const SpoolWrite& write, bool seed_missing) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty() && unconfirmed.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = util::now_secs();
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) +
             ", entries: " + entries_text(cache));
  const bool any_due =
      std::any_of(cache.begin(), cache.end(), [&](const PulseEntry& e) { return e.epoch <= now; });
  if (!any_due && unconfirmed.empty()) {
    trace_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(cache.size()));
    return;
  }

  FireResult result;
  bool fired_under_lock = false;
  auto updated = update_alarm_file(
      path,
      [&](std::vector<PulseEntry>& entries) {
        if (seed_missing && !util::exists(path)) entries = cache;
        remove_each(entries, unconfirmed);
        result = fire_expired_inline(entries, target, write);
        fired_under_lock = true;
        entries = result.remaining;
      },
      DRAIN_LOCK_TIMEOUT);
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired.size()) + ", remaining=" +
             std::to_string(fired_under_lock ? result.remaining.size() : cache.size()));
  if (updated) {
    unconfirmed.clear();
    cache = std::move(*updated);
    return;
  }
  trace_line("[DRAIN-DEBUG] alarm file not updated: " + updated.error());
  // The lock or the read failed: nothing fired, and the next drain tries
  // again. The write failed: the file still holds what fired.
  if (!fired_under_lock) return;
  unconfirmed.insert(unconfirmed.end(), result.fired.begin(), result.fired.end());
  cache = std::move(result.remaining);
}

}  // namespace

Result<void> spool_to_self(std::string_view target, std::string_view text) {
  const auto root = common::vurnery_dir();
  if (!root) return std::unexpected(data_home_unusable(root.error()));
  return common::spool_message(target, target, text, *root);
}

std::string alarm_time_text(std::int64_t epoch) {
  if (auto text = checked_local_iso(epoch)) return *text;
  return "epoch " + std::to_string(epoch) + " (not representable as local time)";
}

std::string fired_text(std::int64_t due_epoch, std::int64_t fired_epoch, std::string_view message) {
  std::string text = "TIMED PULSE (target=" + alarm_time_text(due_epoch) +
                     "; fired=" + alarm_time_text(fired_epoch) + "): ";
  text += message;
  return text;
}

void fire_alarm_entry(const PulseEntry& entry, std::string_view target, const SpoolWrite& write) {
  const std::int64_t fired_at = util::now_secs();
  trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" +
             alarm_time_text(entry.epoch) + " message=" + util::quoted_text(entry.message));
  const std::string text = fired_text(entry.epoch, fired_at, entry.message);
  const std::string id(target);
  try {
    const auto stored = write(target, text);
    if (stored) {
      trace_line("[FIRE] spooled to " + id);
    } else {
      line("[FIRE-ERROR] spool write failed for " + id + ": " + stored.error().message);
    }
  } catch (...) {
    // A failing alarm must not end the listener that fires it.
    line("[FIRE-PANIC] " + id + ": " + std::string(FIRE_PANIC_PLACEHOLDER));
  }
}

FireResult fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target,
                               const SpoolWrite& write) {
  const std::int64_t now = util::now_secs();
  FireResult result;
  for (const PulseEntry& e : entries) {
    if (now < e.epoch) {
      result.remaining.push_back(e);
    } else {
      fire_alarm_entry(e, target, write);
      result.fired.push_back(e);
    }
  }
  return result;
}

void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view target,
                          const fs::path& path, const SpoolWrite& write) {
  std::vector<PulseEntry> unconfirmed;
  drain(cache, target, path, unconfirmed, write, true);
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
  const std::int64_t now = util::now_secs();
  std::optional<std::int64_t> next;
  for (const PulseEntry& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

SelfAlarms::SelfAlarms(std::string self_id)
    // Without a data home there is no alarm file: an empty path loads nothing.
    : SelfAlarms(self_id, common::pulse_file(self_id).value_or(fs::path{}), spool_to_self) {}

SelfAlarms::SelfAlarms(std::string self_id, fs::path file, SpoolWrite write)
    : self_id_(std::move(self_id)), file_(std::move(file)), write_(std::move(write)) {}

void SelfAlarms::reload_if_changed() {
  std::error_code ec;
  std::optional<fs::file_time_type> mtime;
  if (fs::exists(file_, ec)) {
    const auto t = fs::last_write_time(file_, ec);
    if (!ec) mtime = t;
  }
  const bool racy = mtime_ && fs::file_time_type::clock::now() - *mtime_ < RACY_MTIME;
  if (loaded_ && mtime == mtime_ && !racy) return;

  LoadedAlarms loaded = load_with_mtime(file_);
  // A file that exists but does not read as a list keeps what was held; the
  // next step looks again.
  if (!loaded.readable) return;
  remove_each(loaded.entries, unconfirmed_);
  cache_ = std::move(loaded.entries);
  mtime_ = loaded.mtime;
  loaded_ = true;
}

std::optional<std::int64_t> SelfAlarms::step() {
  try {
    reload_if_changed();
    drain(cache_, self_id_, file_, unconfirmed_, write_, false);
  } catch (...) {
    // Whatever failed, the listener goes on with the alarms it holds.
  }
  return next_pulse_epoch(cache_);
}

}  // namespace vurn::alarms
