// One `poll` run, in order:
//
//  1. Check the id, then put the perch in service: write its record (this
//     process as the listener, the session's Claude Code process as
//     `parent_pid`, the session id, the role psyche / live / listener from the
//     flags with psyche winning, the working directory for a live perch) and
//     its `ready` file.
//  2. Ask once whether a newer installed version should take over. Under the
//     Psyche wrapper: print nothing, write "HANDOFF_DEFER:<id>" on standard
//     error and exit 2, leaving record and `ready` for the wrapper's hand-off.
//     Otherwise (unless this run is itself a hand-off child, which never hands
//     over again): start the newer `poll` detached with VURN_HANDOFF_CHILD set
//     and exit 0; the child writes the record anew and takes the perch over.
//  3. Build the listener, then loop:
//       a. hand out waiting non-deferred spool rows (messages sent while no
//          listener ran), each as one line;
//       b. the place where a live Self's due alarms will fire (marked below);
//       c. wait on the listener until the loop deadline (at most `--timeout`
//          per wait, less when the pulse interval runs out sooner);
//       d. print a received frame as one line; report a frame that cannot be
//          read on standard error and go on;
//       e. about once a second, put the listener's registry row back when it
//          vanished: a sender that failed to reach a dead predecessor removes
//          "the" row of the id, which may by then be this run's;
//     until `--once` has printed its first delivery (a batch of spool rows
//     handed out together counts as one), `--pulse-interval` seconds passed
//     with no delivery (one "PULSE_TRIGGER (<UTC time>)" line), a stop
//     request (Ctrl-C, SIGTERM, console close) arrived, or standard output
//     could not be written (its reader is gone: the message that could not
//     be shown goes back into the spool, so it is not lost).
//  4. Release the listener on the way out: its registry row goes and the
//     record's pid becomes "BUSY", so the perch stays online between polls.
//
// Nothing is printed on standard output but event lines. Exit status: 0 for
// every ordinary end, 2 for bad input and the deferred hand-off, 1 when the
// perch cannot be written or the listener cannot be built.
#include "vurn/poll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "common/handoff.h"
#include "common/listener.h"
#include "common/process_tree.h"
#include "common/registry.h"
#include "common/spawn.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/stop_signal.h"
#include "util/uuid.h"
#include "vurn/poll_events.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// How often a running poll makes sure its registry row still exists.
constexpr std::chrono::seconds REGISTRY_CHECK_INTERVAL{1};

void error_line(const std::string& text) {
  const std::string line = "vurn: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int refuse_id(std::string_view command, std::string_view id) {
  error_line(std::string(command) + ": " + common::validate_perch_id(id).error().display());
  return 2;
}

common::PerchState state_from_flags(const cli::Poll& args) {
  if (args.psyche) return common::PerchState::Psyche;
  if (args.live) return common::PerchState::Live;
  return common::PerchState::Listener;
}

std::optional<std::string> current_dir_forward_slashes() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return common::to_forward_slashes(cwd);
}

/// Writes the record and the `ready` file of a perch.
bool put_in_service(std::string_view command, const common::InfoJson& info) {
  const std::string id = info.vurn_id;
  const auto dir = common::perch_dir(id);
  if (!dir) {
    error_line(std::string(command) + " " + id + ": " + dir.error().message);
    return false;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (auto w = common::write_info(*dir, info); !w) {
    error_line(std::string(command) + " " + id + ": cannot write the perch record " +
               util::to_utf8(*dir / "info.json") + ": " + w.error().message());
    return false;
  }
  if (auto t = util::touch_file(*dir / "ready"); !t) {
    error_line(std::string(command) + " " + id + ": cannot write " +
               util::to_utf8(*dir / "ready") + ": " + t.error().message());
    return false;
  }
  return true;
}

enum class HandoffOutcome { none, deferred, handed_over };

/// Step 2 of the run: the hand-off to a newer installed version.
HandoffOutcome hand_off_if_newer(const cli::Poll& args) {
  const std::optional<fs::path> target = common::handoff_available();
  if (!target) return HandoffOutcome::none;
  if (util::env_utf8(common::UNDER_WRAPPER_ENV) == std::optional<std::string>("1")) {
    const std::string line = "HANDOFF_DEFER:" + args.id + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return HandoffOutcome::deferred;
  }
  if (is_handoff_child()) return HandoffOutcome::none;

  common::EnvList env = common::current_environment();
  std::erase_if(env, [](const auto& entry) {
    return common::env_key_eq(entry.first, common::HANDOFF_CHILD_ENV);
  });
  env.emplace_back(common::HANDOFF_CHILD_ENV, "1");
  auto started = common::spawn_detached_no_inherit(
      *target, handoff_argv(args.id, args.live, args.psyche), env);
  if (started) return HandoffOutcome::handed_over;
  error_line("poll " + args.id + ": cannot start the newer version " + util::to_utf8(*target) +
             " (" + started.error() + "); carrying on");
  return HandoffOutcome::none;
}

/// A delivery that could not be printed waits in the spool for the next poll.
void put_back(const std::string& id, const ReceivedText& text) {
  if (const auto root = common::vurnery_dir()) {
    (void)common::spool_message(id, text.sender, text.body, *root);
  }
}

std::string pulse_line() { return "PULSE_TRIGGER (" + common::utc_iso(common::now_epoch_secs()) + ")"; }

std::uint64_t millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

/// Steps 3 and 4: the listening loop. Returns the exit status.
int listen_loop(const cli::Poll& args) {
  const std::uint64_t cap_ms =
      std::min<std::uint64_t>(args.timeout, std::numeric_limits<std::int32_t>::max());
  auto listener = common::PerchListener::make(args.id, std::chrono::milliseconds(cap_ms));
  if (!listener) {
    error_line("poll " + args.id + ": " + listener.error());
    return 1;
  }
  util::catch_stop_requests();

  // The pulse interval counts from the start and from each delivery.
  std::optional<Clock::time_point> pulse_due;
  const auto restart_pulse = [&] {
    if (args.pulse_interval) {
      const std::uint64_t secs =
          std::min<std::uint64_t>(*args.pulse_interval, 100ULL * 365 * 24 * 3600);
      pulse_due = Clock::now() + std::chrono::seconds(secs);
    }
  };
  restart_pulse();

  const auto vurnery = common::vurnery_dir();
  if (!vurnery) {
    error_line("poll " + args.id + ": " + vurnery.error().message);
    return 1;
  }
  const fs::path& root = *vurnery;
  auto next_row_check = Clock::now() + REGISTRY_CHECK_INTERVAL;
  const auto keep_registered = [&] {
    if (Clock::now() < next_row_check) return;
    next_row_check = Clock::now() + REGISTRY_CHECK_INTERVAL;
    // Only a missing row is put back; a row of another process means a newer
    // poll took the perch, which is its right.
    if (!common::lookup_address(args.id, root)) {
      (void)common::register_agent(args.id, listener->address(), root);
    }
  };

  for (bool first = true;; first = false) {
    if (util::stop_requested()) return 0;

    // a. Messages spooled while no listener held the perch. A row that
    //    could not be printed stays in the spool for the next poll.
    const SpoolShown spooled = show_spooled(args.id, first, [](const std::string& text) {
      return print_event(event_line(split_drained_text(text)));
    });
    if (spooled.output_failed) return 0;
    if (spooled.shown > 0) {
      if (args.once) return 0;
      restart_pulse();
    }

    // b. Alarms of a live Self: a later change keeps the Self's alarms in
    //    memory, fires the due ones into its own spool here (they come out at
    //    step a of the next iteration) and sets `next_pulse_epoch` to the
    //    second of the next alarm, so the wait below ends in time for it.
    const std::optional<std::int64_t> next_pulse_epoch = std::nullopt;

    if (pulse_due && Clock::now() >= *pulse_due) {
      print_event(pulse_line());
      return 0;
    }
    const std::uint64_t base_wait = pulse_due ? std::min(cap_ms, millis_until(*pulse_due)) : cap_ms;

    // c. One listener wait.
    auto received = listener->blocking_until(compute_loop_deadline(base_wait, next_pulse_epoch));
    keep_registered();
    if (!received) continue;
    // d. A delivery, or a frame that could not be read.
    if (!*received) {
      error_line("poll " + args.id + ": a message could not be read: " +
                 received->error().message);
      continue;
    }
    const ReceivedText text = split_frame_payload(**received);
    if (!print_event(event_line(text))) {
      put_back(args.id, text);
      return 0;
    }
    if (args.once) return 0;
    restart_pulse();
  }
}

}  // namespace

bool print_event(std::string_view line) {
  std::string text(line);
  text += '\n';
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

std::string session_id_for(std::string_view id, const std::optional<std::string>& given) {
  if (given) return *given;
  const auto dir = common::perch_dir(id);
  if (auto record = dir ? common::read_info(*dir) : std::nullopt;
      record && !record->session_id.empty()) {
    return record->session_id;
  }
  return util::uuid_v4();
}

// The flag is only a hint: a process that removed it and ended before
// draining leaves rows behind without one, so the first call of a run
// (`ignore_flag`) looks at the spool whatever the flag says.
SpoolShown show_spooled(std::string_view id, bool ignore_flag,
                        const std::function<bool(const std::string&)>& show, std::size_t limit) {
  const auto dir = common::perch_dir(id);
  if (!dir) return {};
  const fs::path flag = *dir / ".has-messages";
  if (!ignore_flag && !util::exists(flag)) return {};
  if (ignore_flag && !util::exists(*dir / "spool.db")) return {};
  const fs::path root = dir->parent_path();
  SpoolShown result;
  bool spool_failed = false;
  while (result.shown < limit && !util::stop_requested()) {
    auto one = common::hand_out(id, root, {.include_deferred = false, .limit = 1},
                                [&](const std::vector<common::ClaimedRow>& rows) {
                                  return show(rows.front().text);
                                });
    if (!one) {
      error_line("poll " + std::string(id) + ": cannot read the spool: " + one.error().message);
      spool_failed = true;
      break;
    }
    if (one->stranded > 0) {
      error_line("poll " + std::string(id) +
                 ": a spooled message could not be printed nor put back; it is marked delivered");
    }
    if (one->show_failed()) {
      result.output_failed = true;
      break;
    }
    if (one->shown == 0) break;
    result.shown += one->shown;
  }
  // The flag stays up while rows are handed out, so a hook may take some of
  // them meanwhile. It goes once the spool was read, and comes back when
  // rows still wait (deferred ones, ones left for later, or one a sender
  // stored after the last claim: its own flag may have gone just now).
  if (!spool_failed) {
    std::error_code ec;
    fs::remove(flag, ec);
  }
  const auto left = common::pending_count(id, root);
  if (spool_failed || !left || *left > 0) (void)util::touch_file(flag);
  return result;
}

CommandResult run_poll(const cli::Poll& args) {
  if (!common::is_perch_id_component(args.id)) return refuse_id("poll", args.id);
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());

  const common::PerchState state = state_from_flags(args);
  const common::InfoJson info = common::InfoJson::make(
      args.id, args.mode, util::current_pid(), session_id_for(args.id, args.session_id), state,
      common::get_parent_pid(),
      state == common::PerchState::Live ? current_dir_forward_slashes() : std::nullopt);
  if (!put_in_service("poll", info)) return 1;

  switch (hand_off_if_newer(args)) {
    case HandoffOutcome::deferred: return HANDOFF_DEFER_EXIT_CODE;
    case HandoffOutcome::handed_over: return 0;
    case HandoffOutcome::none: break;
  }
  return listen_loop(args);
}

CommandResult run_setup(const cli::Setup& args) {
  if (!common::is_perch_id_component(args.id)) return refuse_id("setup", args.id);
  const auto dir = common::perch_dir(args.id);
  if (!dir) return path_failure(dir.error());

  // A perch that already has a record keeps its role, session and owner; a
  // listener that holds it now keeps it. Otherwise nobody listens yet: the
  // pid reads "BUSY", so the perch counts as online and senders spool for it
  // until a `poll` takes it.
  common::InfoJson info;
  if (auto existing = common::read_info(*dir)) {
    info = std::move(*existing);
    info.mode = args.mode;
  } else {
    info = common::InfoJson::make(args.id, args.mode, 0, session_id_for(args.id, std::nullopt),
                                  common::PerchState::Listener, common::get_parent_pid(),
                                  std::nullopt);
  }
  const std::optional<std::uint32_t> pid = info.pid.as_number();
  if (!pid || *pid == util::current_pid() || !common::is_process_alive(*pid)) {
    info.pid = common::PidValue::text("BUSY");
  }
  if (!put_in_service("setup", info)) return 1;
  print_event("Perch " + args.id + " is set up; messages wait in its spool until `vurn poll " +
              args.id + "` runs");
  return 0;
}

}  // namespace vurn
