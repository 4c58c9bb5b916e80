#include "live/start.h"

#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live/context_store.h"
#include "live/derived_ids.h"
#include "live/perch_process.h"
#include "live/self_id.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "store/agent_ids.h"
#include "store/context_paths.h"
#include "store/env_names.h"
#include "store/handoff.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/spawn.h"

namespace vurn::live {
namespace {

namespace fs = std::filesystem;
using common::PerchState;

/// How long a start waits for another start of the same agent.
constexpr std::chrono::seconds kStartLockWait{60};

std::string current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : util::to_utf8(cwd);
}

/// The working directory new records of the agent name.
std::string repository_text(const StartRequest& request) {
  return request.repository ? util::to_utf8(*request.repository) : current_dir_text();
}

Result<fs::path> perch_dir_created(std::string_view id) {
  const auto dir = common::perch_dir(id);
  if (!dir) return std::unexpected(data_home_unusable(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return fail(ErrorKind::failed,
                fmt::format("could not create the perch directory of {}: {}", id, ec.message()));
  return *dir;
}

Result<void> put_in_service(const fs::path& dir, std::string_view id) {
  if (const auto touched = util::touch_file(common::ready_path(dir)); !touched) {
    return fail(ErrorKind::failed, fmt::format("could not put perch {} in service: {}", id,
                                               touched.error().message()));
  }
  return {};
}

Result<void> write_record(const fs::path& dir, const common::InfoJson& info) {
  if (const auto written = common::write_info(dir, info); !written) {
    return fail(ErrorKind::failed, fmt::format("could not write the record of perch {}: {}",
                                               info.vurn_id, written.error().message()));
  }
  return {};
}

/// The Self's perch as a live one in service. A record the Self's own
/// listener wrote stays, only marked live (and given the calling session's
/// Claude Code process when it names none), so the wrapper's orphan test
/// watches the session that started the agent.
Result<void> prepare_self_perch(std::string_view id, const std::string& cwd) {
  const auto dir = perch_dir_created(id);
  if (!dir) return std::unexpected(dir.error());
  auto info = common::read_info(*dir);
  if (info && (info->state == PerchState::Psyche || info->state == PerchState::Spine ||
               info->state == PerchState::Touch || info->state == PerchState::Working)) {
    return fail(ErrorKind::failed,
                fmt::format("perch {} is a {} perch, not a Self: no live agent started there", id,
                            common::perch_state_json(info->state)));
  }
  if (!info) {
    info = common::InfoJson::make(id, "listen", 0,
                                  util::env_nonempty(common::SESSION_ID_ENV).value_or(""),
                                  PerchState::Live, util::get_parent_pid_now(), cwd);
    info->pid = common::PidValue::text("BUSY");
    if (auto w = write_record(*dir, *info); !w) return w;
  } else if (info->state != PerchState::Live || !info->parent_pid) {
    info->state = PerchState::Live;
    if (!info->parent_pid) info->parent_pid = util::get_parent_pid_now();
    if (auto w = write_record(*dir, *info); !w) return w;
  }
  return put_in_service(*dir, id);
}

/// The Psyche's perch, fresh and in service. An inner poll a killed wrapper
/// left behind is ended first (the safe stop of `vurn stop`), so the new
/// wrapper's poll has the perch to itself.
Result<fs::path> prepare_psyche_perch(std::string_view self_id, const std::string& cwd) {
  const std::string psyche = common::psyche_id_of(self_id);
  if (common::perch_exists(psyche)) {
    if (const auto dir = common::perch_dir(psyche)) {
      const auto pid = common::get_pid_from_info(*dir);
      if (pid && util::is_process_alive(*pid)) (void)stop_perch_safely(psyche);
    }
  }
  const auto dir = perch_dir_created(psyche);
  if (!dir) return std::unexpected(dir.error());
  auto info =
      common::InfoJson::make(psyche, "listen", 0, "", PerchState::Psyche, std::nullopt, cwd);
  info.pid = common::PidValue::text("BUSY");
  info.parent_id = std::string(self_id);
  if (auto w = write_record(*dir, info); !w) return std::unexpected(w.error());
  if (auto r = put_in_service(*dir, psyche); !r) return std::unexpected(r.error());
  return *dir;
}

Result<void> write_status(std::string_view id, std::uint32_t gen, std::string_view session_name,
                          std::int64_t now) {
  const auto path = common::psyche_status_file(id);
  if (!path) return std::unexpected(data_home_unusable(path.error()));
  const nlohmann::ordered_json status = {
      {"generation", gen}, {"session_name", session_name}, {"last_started", common::utc_iso(now)}};
  if (const auto w = util::atomic_write_string(*path, status.dump(2) + "\n"); !w) {
    return fail(ErrorKind::failed, fmt::format("could not write the status record of {}: {}", id,
                                               w.error().message()));
  }
  return {};
}

/// The caller's environment for the wrapper, without the marks that would
/// make it think it is an inner poll's parent or a hand-off successor.
util::EnvList wrapper_environment() {
  util::EnvList env = util::current_environment();
  std::erase_if(env, [](const auto& entry) {
    return util::env_key_eq(entry.first, common::UNDER_WRAPPER_ENV) ||
           util::env_key_eq(entry.first, common::WRAPPER_HANDOFF_ENV);
  });
  return env;
}

bool agent_known(std::string_view id) {
  return common::perch_exists(id) || common::perch_exists(common::psyche_id_of(id)) ||
         read_psyche_status(id).has_value();
}

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& destination_folder,
                       std::string_view name) {
  std::error_code ec;
  // Only a log file of the perch's own: a link there is never followed out
  // of the data home, nor is anything but a regular file read.
  if (!fs::is_regular_file(fs::symlink_status(source, ec)) || ec) return;
  const auto size = fs::file_size(source, ec);
  if (ec || size == 0) return;
  fs::create_directories(destination_folder, ec);
  // Copied beside the destination, then renamed over it: an existing file is
  // replaced in one step (the platform copy cannot always overwrite one).
  const fs::path destination = destination_folder / util::u8path(name);
  fs::path copy = destination;
  copy += ".relocating";
  fs::remove(copy, ec);
  fs::copy_file(source, copy, ec);
  if (ec || !util::replace_file(copy, destination)) {
    fs::remove(copy, ec);
    return;
  }
  // The copy is in place; a source that cannot be emptied is only copied
  // again, whole, the next time.
  (void)util::write_file(source, "");
}

std::optional<std::string> period_refusal(const std::optional<std::uint64_t>& period) {
  if (!period || *period >= MIN_PULSE_PERIOD) return std::nullopt;
  return fmt::format("--period must be at least {} seconds (got {}); nothing started",
                     MIN_PULSE_PERIOD, *period);
}

std::string psyche_session_name(std::string_view self_id, std::uint32_t gen, std::int64_t epoch) {
  const common::LocalTime t = common::to_utc(epoch);
  return fmt::format("{}-{}-{:02}-{:02}", common::psyche_id_of(self_id), gen, t.hour, t.minute);
}

Result<StartOutcome> start_live_agent(const StartRequest& request) {
  const auto id = checked_self_id(request.id);
  if (!id) return std::unexpected(id.error());
  const auto root = common::vurnery_dir();
  if (!root) return std::unexpected(data_home_unusable(root.error()));

  const auto lock =
      util::FileLock::acquire(common::live_start_lock_path(*root, *id), kStartLockWait);
  if (!lock) {
    return fail(ErrorKind::failed, fmt::format("another start of live agent {} holds its start "
                                               "lock: {}; nothing started",
                                               *id, lock.error().message()));
  }

  if (const auto pid = read_wrapper_pid(*id); pid && is_psyche_wrapper_of(*pid, *id)) {
    if (request.kind == StartKind::revive) {
      return fail(ErrorKind::failed,
                  fmt::format("live agent {} still has its Psyche wrapper running (pid {}); "
                              "nothing to revive (end it first with `vurn live stop {}`)",
                              *id, *pid, *id));
    }
    return fail(ErrorKind::failed,
                fmt::format("live agent {} is already running (Psyche wrapper pid {}); nothing "
                            "started",
                            *id, *pid));
  }
  if (const auto taken = live_agent_id_conflict(*id)) {
    return fail(ErrorKind::failed,
                fmt::format("live agent {} cannot start: {}; nothing started", *id, *taken));
  }
  if (request.kind == StartKind::revive && !agent_known(*id)) {
    return fail(
        ErrorKind::not_found,
        fmt::format("no live agent named '{}' to revive (start it with `vurn live start {}`)", *id,
                    *id));
  }

  // A Psyche whose coding agent cannot run would take messages it can never
  // answer: refuse before anything is put in service.
  if (const auto agent = check_coding_agent(request.coding_agent); !agent) {
    return fail(ErrorKind::failed,
                fmt::format("cannot start the Psyche of live agent {}: {}; nothing started", *id,
                            agent.error()));
  }
  if (const auto work = common::psyche_work_dir(*id); !work) {
    return std::unexpected(data_home_unusable(work.error()));
  }

  const std::string cwd = repository_text(request);
  if (auto self = prepare_self_perch(*id, cwd); !self) return std::unexpected(self.error());
  const auto psyche_dir_path = prepare_psyche_perch(*id, cwd);
  if (!psyche_dir_path) return std::unexpected(psyche_dir_path.error());

  const std::int64_t now = util::now_secs();
  const auto previous = read_psyche_status(*id);
  std::uint32_t gen = 1;
  if (previous) gen = previous->generation == UINT32_MAX ? UINT32_MAX : previous->generation + 1;
  const std::string session_name = psyche_session_name(*id, gen, now);
  if (auto s = write_status(*id, gen, session_name, now); !s) return std::unexpected(s.error());

  // The wrapper that ran before logged into the Psyche perch; its log goes
  // into the store beside the context, and the new wrapper logs afresh.
  if (const auto store = common::psyche_dir()) {
    relocate_log_file(common::wrapper_log_path(*psyche_dir_path), *store,
                      common::context_log_name(*id));
  }

  const std::uint64_t period = request.period.value_or(DEFAULT_PULSE_PERIOD);
  const std::vector<std::string> args = {"_psyche-wrapper", *id, std::to_string(period),
                                         std::to_string(gen), session_name};
  const auto started = util::spawn_detached_no_inherit(request.exe, args, wrapper_environment());
  if (!started) {
    return fail(ErrorKind::failed,
                fmt::format("could not start the Psyche wrapper of {}: {}", *id, started.error()));
  }
  const auto pid_file = common::wrapper_pid_file(*id);
  const auto written = pid_file ? util::atomic_write_string(*pid_file, std::to_string(*started))
                                : std::expected<void, std::error_code>{};
  if (!pid_file || !written) {
    // A wrapper nobody can find would be a second one at the next start.
    util::kill_process(*started);
    const std::string why = pid_file ? written.error().message() : pid_file.error().message;
    return fail(ErrorKind::failed,
                fmt::format("could not write the wrapper pid file of {}: {}; the wrapper was ended",
                            *id, why));
  }

  if (request.record_history) {
    const common::BumpKind kind =
        request.kind == StartKind::revive ? common::BumpKind::Revive : common::BumpKind::Start;
    if (request.repository) {
      common::bump_at(*request.repository / common::agent_ids_path(), *id, kind);
    } else {
      common::bump(*id, kind);
    }
  }
  return StartOutcome{*id, *started, period, gen, session_name};
}

std::string start_line(const StartOutcome& outcome, StartKind kind) {
  return fmt::format(
      "{} live agent {}: Psyche wrapper pid {} (period {} s, generation {}, "
      "session {})",
      kind == StartKind::revive ? "revived" : "started", outcome.id, outcome.wrapper_pid,
      outcome.period, outcome.generation, outcome.session_name);
}

}  // namespace vurn::live
