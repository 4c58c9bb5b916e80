#include "live/spine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/derived_ids.h"
#include "live/perch_process.h"
#include "live/self_id.h"
#include "live/start.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/listener_process.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_info.h"
#include "util/process_tree.h"
#include "util/spawn.h"
#include "util/stop_signal.h"
#include "util/white_space.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;
using common::PerchState;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSpineMode = "_spine-wrapper";
constexpr std::string_view kTouchMode = "_touch-wrapper";

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

/// One stamped line appended to a supervisor's log; a log that cannot be
/// written loses the line and nothing else.
void log_line(const fs::path& log, std::string_view line) {
  (void)util::append_file(log, fmt::format("[{}] {}\n", common::utc_iso(util::now_secs()), line));
}

bool ready(std::string_view id) {
  const auto file = common::ready_file(id);
  return file && util::exists(*file);
}

/// Writes the record of a supervisor perch (this process, in service).
bool register_perch(std::string_view id, PerchState state, std::optional<std::uint32_t> parent_pid,
                    std::optional<std::string> parent_id) {
  const auto dir = common::perch_dir(id);
  if (!dir) return false;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  auto info = common::InfoJson::make(id, "listen", util::current_pid(), "", state, parent_pid,
                                     std::nullopt);
  info.parent_id = std::move(parent_id);
  return common::write_info(*dir, info) && util::touch_file(common::ready_path(*dir));
}

void soft_stop(std::string_view id) {
  if (const auto dir = common::perch_dir(id)) common::soft_stop_perch(*dir, id);
}

/// Sleeps up to `span`, waking early for a stop request or `until`.
template <class Until>
void nap(std::chrono::milliseconds span, Until until) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end && !util::stop_requested() && !until()) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(100),
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())));
  }
}

std::optional<std::uint64_t> wrapper_period(std::uint32_t pid) {
  const auto args = util::process_arguments(pid);
  if (!args || args->size() < 4) return std::nullopt;
  const std::string& text = (*args)[3];
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> live_self_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, info] : common::enumerate_perches())
    if (info.state == PerchState::Live) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::uint32_t> recorded_pid(std::string_view id) {
  const auto dir = common::perch_dir(id);
  return dir ? common::get_pid_from_info(*dir) : std::nullopt;
}

}  // namespace

std::optional<std::string> extract_psyche_dead_id(std::string_view text) {
  const auto at = text.find(PSYCHE_DEAD_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + PSYCHE_DEAD_MARKER.size());
  rest = rest.substr(0, std::min(rest.find('<'), rest.find('\n')));
  rest = util::trim_white_space(rest);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), id_char)) return std::nullopt;
  return std::string(rest);
}

std::string touch_id_of(std::string_view spine_id) {
  return std::string(spine_id) + std::string(TOUCH_SUFFIX);
}

bool is_supervisor_of(std::uint32_t pid, std::string_view mode, std::string_view spine_id,
                      std::string_view touch_id) {
  if (pid == 0 || pid == util::current_pid() || !util::is_process_alive(pid)) return false;
  const auto name = util::process_name(pid);
  const auto args = util::process_arguments(pid);
  return name && args && common::is_vurn_process_name(*name) && args->size() >= 4 &&
         (*args)[1] == mode && (*args)[2] == spine_id && (*args)[3] == touch_id;
}

std::vector<std::string> TouchScanner::scan() {
  std::vector<std::string> dead;
  for (const std::string& self : live_self_ids()) {
    const auto pid = read_wrapper_pid(self);
    const auto seen = pid ? std::optional(check_(*pid, self)) : std::nullopt;
    if (!seen || *seen == WrapperCheck::wrapper) {
      reported_.erase(self);
      continue;
    }
    // A running process that could not be looked at: the next scan looks again.
    if (*seen == WrapperCheck::unreadable) continue;
    // A hand-off points the file at its successor before the old wrapper
    // ends: a file that names another pid now was caught mid-move.
    if (read_wrapper_pid(self) != pid) continue;
    if (const auto it = reported_.find(self); it != reported_.end() && it->second == *pid) continue;
    reported_[self] = *pid;
    dead.push_back(common::psyche_id_of(self));
  }
  return dead;
}

int run_touch(std::string_view spine_id, std::string_view touch_id) {
  util::catch_stop_requests();
  const auto spine_pid = recorded_pid(spine_id);
  if (!register_perch(touch_id, PerchState::Touch, spine_pid, std::string(spine_id))) return 1;
  const fs::path log = common::touch_log_path(common::perch_dir(touch_id).value());
  log_line(log, fmt::format("touch started for spine {} (scan every {} s)", spine_id,
                            TOUCH_SCAN_PERIOD.count()));
  const auto spine_gone = [&] {
    return !spine_pid || !is_supervisor_of(*spine_pid, kSpineMode, spine_id, touch_id);
  };
  TouchScanner scanner;
  while (!util::stop_requested() && ready(touch_id) && !spine_gone()) {
    for (const std::string& psyche : scanner.scan()) {
      const std::string report = std::string(PSYCHE_DEAD_MARKER) + psyche;
      const auto outcome = deliver_body(spine_id, touch_id, report);
      log_line(log, fmt::format("reported {}{}", report,
                                outcome.road == DeliveryOutcome::Road::spool_failed
                                    ? " (lost: " + outcome.error + ")"
                                    : ""));
    }
    nap(TOUCH_SCAN_PERIOD, [&] { return !ready(touch_id); });
  }
  soft_stop(touch_id);
  log_line(log, "touch stopped");
  return 0;
}

namespace {

/// What the Spine's loop keeps between its ticks: its Touch child and the
/// period each watched wrapper was given.
class SpineLoop {
 public:
  SpineLoop(std::string_view spine_id, std::string_view touch_id, const fs::path& exe, fs::path log)
      : spine_id_(spine_id), touch_id_(touch_id), exe_(exe), log_(std::move(log)) {}

  /// Starts the Touch again unless it still runs as this Spine's.
  void keep_touch() {
    if (touch_pid_ && is_supervisor_of(*touch_pid_, kTouchMode, spine_id_, touch_id_)) return;
    if (touch_pid_)
      log_line(log_, fmt::format("touch pid {} is gone; starting it again", *touch_pid_));
    const auto started =
        util::spawn_detached_no_inherit(exe_, {std::string(kTouchMode), spine_id_, touch_id_}, {});
    if (!started) {
      log_line(log_, "touch start FAILED: " + started.error());
      touch_pid_.reset();
      return;
    }
    touch_pid_ = *started;
    log_line(log_, fmt::format("touch started: pid {}", *started));
  }

  /// The period each running wrapper was given, so a revive keeps it; a
  /// period learnt or changed is logged.
  void note_periods() {
    for (const std::string& self : live_self_ids()) {
      const auto pid = read_wrapper_pid(self);
      if (!pid || !is_psyche_wrapper_of(*pid, self)) continue;
      const auto period = wrapper_period(*pid);
      if (!period) continue;
      if (const auto it = periods_.find(self); it != periods_.end() && it->second == *period)
        continue;
      periods_[self] = *period;
      log_line(log_, fmt::format("watching {} (wrapper pid {}, period {} s)", self, *pid, *period));
    }
  }

  /// Takes the Touch's reports out of the Spine's spool and acts on each.
  void take_reports(const fs::path& root) {
    std::vector<std::string> reports;
    const auto taken =
        common::hand_out(spine_id_, root, {}, [&](const std::vector<common::ClaimedRow>& rows) {
          for (const common::ClaimedRow& row : rows) reports.push_back(row.text);
          return true;
        });
    if (!taken) log_line(log_, "spool unreadable: " + taken.error().message);
    for (const std::string& text : reports) {
      const auto psyche = extract_psyche_dead_id(text);
      if (!psyche) {
        log_line(log_,
                 fmt::format("ignored a message of {} bytes with no report in it", text.size()));
        continue;
      }
      log_line(log_, "PSYCHE_DEAD reported for " + *psyche);
      act_on(*psyche);
    }
  }

 private:
  /// Revives the Self of a Psyche reported dead, unless it should stay down.
  void act_on(const std::string& psyche) {
    const auto self_found = common::self_id_of(psyche);
    if (!self_found) {
      log_line(log_, "report names no Psyche perch: " + psyche);
      return;
    }
    const std::string& self = *self_found;
    if (!ready(psyche)) {
      log_line(log_, fmt::format("{} is out of service; not reviving {}", psyche, self));
      return;
    }
    if (!wrapper::is_self_alive(self)) {
      log_line(log_, fmt::format("the Self {} is gone; not reviving it", self));
      return;
    }
    const auto revived = start_live_agent(revive_request(self));
    if (revived) periods_[self] = revived->period;
    log_line(log_, revived ? start_line(*revived, StartKind::revive)
                           : fmt::format("revive of {} FAILED: {}", self, revived.error().message));
  }

  /// The revive of `self` with the period its wrapper was seen with, in the
  /// repository its record names.
  StartRequest revive_request(const std::string& self) {
    StartRequest request{self, std::nullopt, StartKind::revive, exe_};
    if (const auto it = periods_.find(self); it != periods_.end()) {
      request.period = it->second;
    } else {
      log_line(log_, fmt::format("{}'s wrapper was never seen running: reviving it with the "
                                 "default period",
                                 self));
    }
    // The agent is recorded in its own repository, not in the Spine's.
    const auto dir = common::perch_dir(self);
    const auto record = dir ? common::read_info(*dir) : std::nullopt;
    if (record && record->cwd && !record->cwd->empty() &&
        util::exists(util::u8path(*record->cwd))) {
      request.repository = util::u8path(*record->cwd);
    } else {
      request.record_history = false;
      log_line(log_, fmt::format("{} names no repository that is there: its revive is not "
                                 "recorded in an agent-id history",
                                 self));
    }
    return request;
  }

  std::string spine_id_;
  std::string touch_id_;
  const fs::path& exe_;
  fs::path log_;
  std::optional<std::uint32_t> touch_pid_;
  std::map<std::string, std::uint64_t> periods_;
};

}  // namespace

int run_spine(std::string_view spine_id, std::string_view touch_id, const fs::path& exe) {
  util::catch_stop_requests();
  // The boot writes this record in place once the start returned, holding
  // the start lock until it is written; writing it again here would let a
  // reader catch it half-written. So the Spine waits for the lock (a boot is
  // through by then) and leaves alone a record that already names it.
  const auto root = common::vurnery_dir();
  if (!root) return 1;
  (void)util::FileLock::acquire(common::spine_start_lock_path(*root, spine_id),
                                std::chrono::seconds(10));
  const auto dir = common::perch_dir(spine_id);
  if (!dir) return 1;
  const auto own = common::read_info(*dir);
  const bool named = own && own->state == PerchState::Spine &&
                     own->pid.as_number() == std::optional<std::uint32_t>(util::current_pid());
  if (!named && !register_perch(spine_id, PerchState::Spine, std::nullopt, std::nullopt)) {
    return 1;
  }
  const fs::path log = common::spine_log_path(*dir);
  log_line(log, fmt::format("spine started (touch {})", touch_id));

  SpineLoop loop(spine_id, touch_id, exe, log);
  loop.keep_touch();
  while (!util::stop_requested() && ready(spine_id)) {
    loop.note_periods();
    loop.take_reports(*root);
    loop.keep_touch();
    nap(SPINE_TICK, [&] { return !ready(spine_id); });
  }
  soft_stop(touch_id);
  soft_stop(spine_id);
  log_line(log, "spine stopped");
  return 0;
}

Result<SpineBoot> boot_spine(std::string_view id, const fs::path& exe) {
  const auto spine = checked_agent_id(id);
  if (!spine) return std::unexpected(spine.error());
  // The Touch perch is a perch id: the agent id's cap is not its own.
  const std::string touch = touch_id_of(*spine);
  if (const auto t = check_perch_id(touch); !t) return std::unexpected(t.error());
  const auto root = common::vurnery_dir();
  if (!root) return std::unexpected(data_home_unusable(root.error()));
  const auto lock = util::FileLock::acquire(common::spine_start_lock_path(*root, *spine),
                                            std::chrono::seconds(60));
  if (!lock) {
    return fail(ErrorKind::failed, fmt::format("another boot of spine {} holds its lock: {}",
                                               *spine, lock.error().message()));
  }
  if (const auto pid = recorded_pid(*spine);
      pid && is_supervisor_of(*pid, kSpineMode, *spine, touch)) {
    return fail(ErrorKind::failed,
                fmt::format("spine {} is already running (pid {}); nothing started", *spine, *pid));
  }
  if (const auto taken = spine_id_conflict(*spine)) {
    return fail(ErrorKind::failed,
                fmt::format("spine {} cannot start: {}; nothing started", *spine, *taken));
  }
  if (const auto dir = common::perch_dir(*spine); dir && util::exists(common::info_path(*dir))) {
    const auto info = common::read_info(*dir);
    if (!info || info->state != PerchState::Spine) {
      return fail(ErrorKind::failed,
                  fmt::format("perch {} exists and is not a spine perch; nothing started", *spine));
    }
  }
  const auto started =
      util::spawn_detached_no_inherit(exe, {std::string(kSpineMode), *spine, touch}, {});
  if (!started) {
    return fail(ErrorKind::failed,
                fmt::format("could not start spine {}: {}", *spine, started.error()));
  }
  // The record names the new Spine before the lock goes, so a second boot
  // sees it running.
  const auto dir = common::perch_dir(*spine).value();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto info = common::InfoJson::make(*spine, "listen", *started, "", PerchState::Spine,
                                           std::nullopt, std::nullopt);
  // A record that cannot be written here is written by the Spine itself
  // once it holds the lock.
  (void)common::write_info(dir, info);
  (void)util::touch_file(common::ready_path(dir));
  return SpineBoot{*spine, touch, *started};
}

}  // namespace vurn::live
