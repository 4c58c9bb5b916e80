/*
 * Moves a Psyche wrapper over to a newer executable, and lets the successor take back the hand-off
 * record. check and after_defer both ask target, which drops any candidate still under refusal.
 * perform_wrapper_handoff writes the record and starts the successor detached. successor_took_over
 * then waits until the record is gone and the process still runs as this Self's wrapper, and the
 * pid file is rewritten. On failure the record is removed and refuse stores the target's size,
 * write time and retry time, which refused compares on later checks; refusal_ is the only state
 * kept between calls.
 */
#include "live/wrapper/successor_handoff.h"

#include <system_error>
#include <thread>
#include <utility>

#include "live/perch_process.h"
#include "live/wrapper/wrapper_handoff.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "store/env_names.h"
#include "store/handoff.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/same_file.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path handoff_record_path(std::string_view psyche_id) {
  // Empty when the perch file cannot be resolved; take_handoff_record then reports no record, and
  // the other callers write or remove at an empty path.
  return common::perch_file(psyche_id, common::wrapper_state_path).value_or(fs::path());
}

/// The size and time of last writing of `path`; nothing when it cannot be read.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::pair{size, written};
}

}  // namespace

std::optional<common::WrapperHandoffState> take_handoff_record(std::string_view psyche_id) {
  const fs::path path = handoff_record_path(psyche_id);
  if (path.empty()) return std::nullopt;
  // The record is loaded and deleted before the environment is checked. So a start without the
  // flag set to "1" still clears a stale record instead of leaving it for a later start.
  auto record = common::load_and_delete(path);
  if (!record || util::env_utf8(common::WRAPPER_HANDOFF_ENV) != std::optional<std::string>("1"))
    return std::nullopt;
  return record;
}

SuccessorHandoff::SuccessorHandoff(const WrapperContext& context,
                                   std::function<common::WrapperHandoffState()> record)
    : context_(context), record_(std::move(record)) {}

std::optional<fs::path> SuccessorHandoff::target() {
  auto found = common::handoff_available();
  // Not a pure query: refused may clear refusal_ and log a retry when the wait is over or the file
  // changed.
  if (!found || refused(*found)) return std::nullopt;
  return found;
}

bool SuccessorHandoff::check() {
  const auto to = target();
  if (!to) return false;
  context_.log("HANDOFF wrapper: new target=" + util::to_utf8(*to));
  // True only after the successor is confirmed; the caller then ends without its clean-up.
  if (perform_wrapper_handoff(*to)) return true;
  context_.log("HANDOFF wrapper: spawn failed, continuing as self");
  return false;
}

bool SuccessorHandoff::after_defer() {
  context_.log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
  const auto to = target();
  if (!to) {
    // Either nothing is pending now or the target is still refused; in both cases this wrapper
    // keeps serving.
    context_.log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
    return false;
  }
  context_.log("HANDOFF wrapper (from defer): target=" + util::to_utf8(*to));
  if (perform_wrapper_handoff(*to)) return true;
  context_.log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
  return false;
}

std::optional<fs::path> SuccessorHandoff::refused_target() const {
  if (!refusal_) return std::nullopt;
  return refusal_->target;
}

bool SuccessorHandoff::refused(const fs::path& target) {
  if (!refusal_) return false;
  const auto stamp = file_stamp(target);
  // The refusal holds only for the same file with the same size and write time, and an unreadable
  // stamp counts as changed. Example: refused at 100 bytes, reinstalled at 120 bytes, so same is
  // false and it is retried at once.
  const bool same = util::is_same_file(target, refusal_->target) && stamp &&
                    stamp->first == refusal_->size && stamp->second == refusal_->written;
  // Expiry and a changed file both drop the refusal; the log names which one.
  if (same && Clock::now() < refusal_->until) return true;
  context_.log("HANDOFF wrapper: trying " + util::to_utf8(target) + " again (" +
               (same ? "its wait is over" : "the executable changed") + ")");
  refusal_.reset();
  return false;
}

void SuccessorHandoff::refuse(const fs::path& target) {
  Refusal r;
  r.target = target;
  // When the stamp cannot be read, size 0 and the default time stay, so any readable stamp later
  // differs and the refusal ends early.
  if (const auto stamp = file_stamp(target)) {
    r.size = stamp->first;
    r.written = stamp->second;
  }
  const auto retry_after = context_.config().handoff_retry_after;
  r.until = Clock::now() + retry_after;
  refusal_ = r;
  // Whole seconds by integer division: the default 600000 ms logs "600 s".
  context_.log(logtext::HANDOFF_REFUSING + util::to_utf8(target) + " again for " +
               std::to_string(retry_after.count() / 1000) +
               " s unless it changes; its inner polls stay here meanwhile");
}

bool SuccessorHandoff::successor_took_over(std::uint32_t pid, bool record_written) const {
  const std::string& self_id = context_.self_id();
  const fs::path record = handoff_record_path(context_.psyche_id());
  const auto until = Clock::now() + context_.config().handoff_confirm_limit;
  // Polls every 20 ms until the successor reads the record, stops being this Self's wrapper, a
  // stop is asked for, or the confirm limit passes.
  for (;;) {
    // Alive and running as this Self's wrapper (a program that died at once
    // may linger as a zombie, whose arguments cannot be read).
    if (context_.stop_asked() || !is_psyche_wrapper_of(pid, self_id)) return false;
    // The successor reads the record (and so deletes it) as it starts up.
    if (!record_written || !util::exists(record)) break;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the settle time the successor must still run as this Self's wrapper, which catches one
  // that exits right after reading the record; a stop during the pause counts as failure.
  if (!context_.pause(context_.config().handoff_settle)) return false;
  return is_psyche_wrapper_of(pid, self_id);
}

void SuccessorHandoff::update_pid_file(std::uint32_t pid) const {
  const std::string& self_id = context_.self_id();
  // Both failures are only logged; the hand-off still counts as done and the caller still ends.
  if (const auto pid_file = common::wrapper_pid_file(self_id); !pid_file) {
    context_.log("HANDOFF wrapper: failed to update pid file .psyche-wrapper-" + self_id +
                 ".pid: " + pid_file.error().message);
  } else if (const auto w = util::atomic_write_string(*pid_file, wrapper_pid_text(pid)); !w) {
    context_.log("HANDOFF wrapper: failed to update pid file " + util::to_utf8(*pid_file) + ": " +
                 w.error().message());
  }
}

bool SuccessorHandoff::perform_wrapper_handoff(const fs::path& target) {
  const fs::path record_path = handoff_record_path(context_.psyche_id());
  const auto record = record_();
  // A failed write is logged but the spawn goes on; successor_took_over is then told not to wait
  // for the record to vanish.
  const auto written = common::write_atomic(record_path, record);
  if (!written) context_.log("HANDOFF wrapper: state write failed: " + written.error().message());
  const auto& config = context_.config();
  // The generation is the one in the record just built, so the argument vector and the record
  // agree.
  const auto argv = wrapper_argv(config.self_id, config.period, record.gen, config.session_name);
  util::EnvList inherited = util::current_environment();
  // Every entry named like the refused-hand-off variable is dropped from what the successor
  // inherits.
  std::erase_if(inherited, [](const auto& entry) {
    return util::env_key_eq(entry.first, common::HANDOFF_REFUSED_ENV);
  });
  const auto started =
      util::spawn_detached_no_inherit(target, argv, successor_environment(std::move(inherited)));
  if (started && successor_took_over(*started, written.has_value())) {
    update_pid_file(*started);
    context_.log("HANDOFF wrapper: new pid=" + std::to_string(*started) + ", exiting");
    return true;
  }
  if (!started) {
    context_.log("HANDOFF wrapper: spawn_detached returned err");
  } else {
    const bool alive = util::is_process_alive(*started);
    context_.log(
        "HANDOFF wrapper: successor pid=" + std::to_string(*started) +
        (alive ? " did not take the perch in time; ending it" : " ended before it took the perch"));
    // A live successor that never confirmed is ended so it does not go on beside this wrapper.
    if (alive) util::kill_process(*started);
  }
  // Nobody will read it: leave no record for a later start to find.
  std::error_code ec;
  fs::remove(record_path, ec);
  // From now on target skips this executable until the retry time passes or the file changes.
  refuse(target);
  return false;
}

}  // namespace vurn::live::wrapper
