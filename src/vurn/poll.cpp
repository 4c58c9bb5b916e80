// One `poll` run, in order:
//
//  1. Check the id, then put the perch in service: write its record (this
//     process as the listener, the session's Claude Code process as
//     `parent_pid` (a hand-off child keeps the one recorded), the session id,
//     the role psyche / live / listener from the flags with psyche winning,
//     the working directory for a live perch) and its `ready` file.
//  2. Ask whether a newer installed version should take over. Under the
//     Psyche wrapper: print nothing, write "HANDOFF_DEFER:<id>" on standard
//     error and exit 2, leaving record and `ready` for the wrapper's hand-off.
//     Otherwise a stream run (no `--once`, no `--pulse-interval`, not itself
//     a hand-off child) runs the newer `poll` on this process's standard
//     streams with VURN_HANDOFF_CHILD set, waits for it and exits with its
//     status; the child writes the record anew and takes the perch over.
//  3. Build the listener, then loop:
//       a. hand out waiting non-deferred spool rows (messages sent while no
//          listener ran), each as one line and one row per claim, a row
//          staying delivered only once its line is out; `--once` shows the
//          oldest one alone. Between rows the listener refuses new frames,
//          so their senders spool them behind these rows at once; a frame
//          an older sender already left to it goes into the spool too;
//       b. the place where a live Self's due alarms will fire (marked below);
//       c. wait on the listener until the loop deadline (at most `--timeout`,
//          never under 50 ms nor over 500 ms, per wait; less when the pulse
//          interval runs out or the next alarm's second begins sooner);
//       d. print a frame the listener hands out (its sender has confirmed
//          that it is ours, see msg/listener.h) as one line, flushed before
//          its connection is let go; report a frame that cannot be read on
//          standard error and go on;
//       e. about once a second, end the run when the perch's `ready` file is
//          gone (a stop, a sign-off, a clean-up took the perch out of
//          service), and put the listener's registry row back when it
//          vanished: a sender that found a dead predecessor removes "the"
//          row of the id, which may by then be this run's;
//       f. every few seconds a stream run asks step 2's question again; a
//          newer version found then takes over after the release of step 4;
//     until `--once` has printed its one event, `--pulse-interval` seconds
//     passed with no delivery (one "PULSE_TRIGGER (<UTC time>)" line), a stop
//     request (Ctrl-C, SIGTERM, console close, the stop event on Windows)
//     arrived, or standard output could not be written (its reader is gone:
//     the message that could not be shown goes into the spool).
//  4. Release the listener on the way out, whichever way that is: its
//     registry row goes, the record's pid becomes "BUSY" (so the perch stays
//     online between polls), every frame a sender already left to it goes
//     into the spool for the next run (shown at once when the spool refuses
//     it and the run may still print), and the senders still waiting are
//     refused, so they spool their messages themselves.
//
// Nothing is printed on standard output but event lines. Exit status: 0 for
// every ordinary end, 2 for bad input and the deferred hand-off, 1 when the
// perch cannot be written or the listener cannot be built, the newer
// version's status after a hand-off.
#include "vurn/poll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "alarms/firing.h"
#include "live/wrapper/uuid_shape.h"
#include "msg/listener.h"
#include "msg/poll_events.h"
#include "msg/poll_handoff.h"
#include "msg/poll_wait.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/env_names.h"
#include "store/handoff.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/slashes.h"
#include "util/spawn.h"
#include "util/stop_signal.h"
#include "util/stream_room.h"
#include "util/uuid.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// How often a running poll makes sure its registry row still exists.
constexpr std::chrono::seconds kRegistryCheckInterval{1};
/// How often a stream poll asks whether a newer installed version should
/// take over.
constexpr std::chrono::seconds kHandoffCheckInterval{5};
/// The floor under `--timeout`, the per-wait cap.
constexpr std::uint64_t kMinAcceptTimeoutMs = 50;
/// The longest single listener wait, whatever `--timeout` allows.
constexpr std::uint64_t kLongestWaitMs = 500;

/// A fault a running stream meets and goes on after (a frame it could not
/// read, a spool it could not read this time): said at once, since the run
/// may last for hours. What ends a run is an `Error` for the dispatch.
void warning_line(const std::string& text) { (void)util::write_line(stderr, "vurn: " + text); }

std::unexpected<Error> refuse(ErrorKind kind, const std::string& text) {
  return fail(kind, "vurn: " + text);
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
  return util::to_forward_slashes(cwd);
}

/// Writes the record and the `ready` file of a perch.
std::expected<void, Error> put_in_service(std::string_view command, const common::InfoJson& info) {
  const std::string id = info.vurn_id;
  const auto dir = common::perch_dir(id);
  if (!dir) return std::unexpected(data_home_unusable(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (auto w = common::write_info(*dir, info); !w) {
    return refuse(ErrorKind::failed,
                  std::string(command) + " " + id + ": cannot write the perch record " +
                      util::to_utf8(common::info_path(*dir)) + ": " + w.error().message());
  }
  if (auto t = util::touch_file(common::ready_path(*dir)); !t) {
    return refuse(ErrorKind::failed, std::string(command) + " " + id + ": cannot write " +
                                         util::to_utf8(common::ready_path(*dir)) + ": " +
                                         t.error().message());
  }
  return {};
}

bool under_wrapper() {
  return util::env_utf8(common::UNDER_WRAPPER_ENV) == std::optional<std::string>("1");
}

/// Whether this run hands its perch over to a newer installed version. Only
/// an open-ended stream does: a `--once` or `--pulse-interval` run ends by
/// itself and its caller waits for that end, which the newer poll (started
/// without those options) would never give; the next run starts the newer
/// version anyway. A poll that is itself a hand-off child never hands over
/// again, and one under the wrapper leaves the hand-off to the wrapper.
bool hands_over(const cli::Poll& args) {
  return !args.once && !args.pulse_interval && !under_wrapper() && !is_handoff_child();
}

/// Runs the newer version in this process's place: on this process's own
/// standard streams, so a reader of the stream goes on reading from the same
/// pipe, with VURN_HANDOFF_CHILD set. A stop request that reaches this
/// process while it waits is passed on to the child. The child's exit
/// status, or none (with a line on standard error) when it cannot start.
std::optional<int> hand_over(const cli::Poll& args, const fs::path& target) {
  util::catch_stop_requests();
  auto status =
      util::spawn_wait_inherit_stdio(target, handoff_argv(args.id, args.live, args.psyche),
                                     util::environment_with({{common::HANDOFF_CHILD_ENV, "1"}}));
  if (status) return *status;
  warning_line("poll " + args.id + ": cannot start the newer version " + util::to_utf8(target) +
               " (" + status.error() + "); carrying on");
  return std::nullopt;
}

/// The calling Claude Code session's id, as the session-start hook published
/// it, when it has the shape of one: a resumed session (a new process) finds
/// its perch again by it.
std::optional<std::string> calling_session_id() {
  auto own = util::env_utf8(common::SESSION_ID_ENV);
  if (!own || !live::wrapper::is_uuid_shape(*own)) return std::nullopt;
  return own;
}

std::string pulse_line() { return "PULSE_TRIGGER (" + common::utc_iso(util::now_secs()) + ")"; }

std::uint64_t millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

/// How a listening run ended: its exit status, or the newer executable that
/// takes over from here (the listener has been released by then).
struct LoopEnd {
  int status = 0;
  std::optional<fs::path> hand_over_to{};
};

/// Steps 3 and 4: the listening loop. Returns how it ended, or the error
/// that kept it from listening.
Result<LoopEnd> listen_loop(const cli::Poll& args, bool may_hand_over) {
  // A cap of 0 would make every wait return at once and the loop spin.
  const std::uint64_t cap_ms = std::clamp<std::uint64_t>(args.timeout, kMinAcceptTimeoutMs,
                                                         std::numeric_limits<std::int32_t>::max());
  // Stop requests are caught before the registry row names this process:
  // a `stop` that finds the row must reach the clean-up, not end the run.
  util::catch_stop_requests();
  auto listener = common::PerchListener::make(args.id, std::chrono::milliseconds(cap_ms));
  if (!listener) return refuse(ErrorKind::failed, "poll " + args.id + ": " + listener.error());
  // A stop request cannot cut a wait short everywhere (on Windows it arrives
  // on another thread), so no single wait is longer than this.
  const std::uint64_t wait_ms = std::min<std::uint64_t>(cap_ms, kLongestWaitMs);

  // Whether this run may still print an event: not once its reader is gone,
  // nor after the one event of `--once`.
  bool output_ok = true;
  bool printed_once_event = false;
  const auto may_print = [&] { return output_ok && !printed_once_event; };
  const auto show = [&](const common::PayloadParts& text) {
    if (!util::write_line(stdout, event_line(text))) {
      output_ok = false;
      return false;
    }
    if (args.once) printed_once_event = true;
    return true;
  };
  // A frame whose sender let go of it while the loop could not show it (it
  // was showing spooled rows, or it is on its way out) goes into the spool,
  // behind the rows already waiting. Should the spool refuse it, it is shown
  // now when the run still may; else it is lost, and said so.
  const auto keep_aside = [&](const std::string& payload) {
    const auto stored = listener->spool(payload);
    if (stored) return true;
    if (may_print() && show(common::split_payload(payload))) return true;
    warning_line("poll " + args.id +
                 ": a message that reached the listener could not be kept: the spool refused it (" +
                 stored.error().message + ")");
    return false;
  };

  const auto end = [&](LoopEnd how) {
    listener->release(keep_aside);
    return how;
  };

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
  if (!vurnery) return std::unexpected(data_home_unusable(vurnery.error()));
  const fs::path& root = *vurnery;
  const auto dir = common::perch_dir(args.id);
  if (!dir) return std::unexpected(data_home_unusable(dir.error()));
  const fs::path ready = common::ready_path(*dir);
  auto next_row_check = Clock::now() + kRegistryCheckInterval;
  // About once a second: false once the perch was taken out of service (its
  // `ready` file is gone: a stop, a sign-off or a clean-up), which ends the
  // run; otherwise the registry row is put back when it vanished.
  const auto still_in_service = [&] {
    if (Clock::now() < next_row_check) return true;
    next_row_check = Clock::now() + kRegistryCheckInterval;
    if (!util::exists(ready)) return false;
    // Only a missing row is put back; a row of another process means a newer
    // poll took the perch, which is its right.
    if (!common::lookup_address(args.id, root)) {
      (void)common::register_agent(args.id, listener->address(), root);
    }
    return true;
  };
  auto next_handoff_check = Clock::now() + kHandoffCheckInterval;
  std::optional<alarms::SelfAlarms> self_alarms;
  if (args.live && !args.psyche) self_alarms.emplace(args.id);

  const auto show_waiting_rows = [&](bool ignore_flag) {
    return show_spooled(
        args.id, ignore_flag,
        [&](const std::string& text) {
          const bool shown = show(common::split_sender_line(text));
          listener->divert_waiting(keep_aside);
          return shown;
        },
        args.once ? 1 : std::numeric_limits<std::size_t>::max(),
        [](const std::string& text) {
          return util::stream_has_room(stdout,
                                       event_line(common::split_sender_line(text)).size() + 1);
        });
  };

  // Every return below releases the listener on its way out: what its
  // senders already left to it is kept, the rest is refused (they spool it).
  for (bool first = true;; first = false) {
    if (util::stop_requested() || !still_in_service()) return end(LoopEnd{0});
    if (may_hand_over && Clock::now() >= next_handoff_check) {
      next_handoff_check = Clock::now() + kHandoffCheckInterval;
      if (auto target = common::handoff_available()) return end(LoopEnd{0, std::move(*target)});
    }

    // Alarms of a live Self: the due ones are fired into its own spool here,
    // so step a shows them at once, and `next_pulse_epoch` is the second of
    // the next alarm, so the wait below ends in time for it.
    const std::optional<std::int64_t> next_pulse_epoch =
        self_alarms ? self_alarms->step() : std::nullopt;

    // a. Messages spooled while no listener held the perch. A row that
    //    could not be printed stays in the spool for the next poll. `--once`
    //    shows one row as its one event; the rest wait for the next run.
    //    Frames that come in meanwhile go into the spool, behind these rows.
    const SpoolShown spooled = show_waiting_rows(first);
    if (spooled.output_failed) return end(LoopEnd{0});
    if (spooled.shown > 0) {
      if (args.once) return end(LoopEnd{0});
      restart_pulse();
    }

    if (pulse_due && Clock::now() >= *pulse_due) {
      (void)util::write_line(stdout, pulse_line());
      return end(LoopEnd{0});
    }
    std::uint64_t base_wait = pulse_due ? std::min(wait_ms, millis_until(*pulse_due)) : wait_ms;

    // c. One listener wait. It ends as the next alarm's second begins, so
    // step b fires it then.
    auto received = listener->blocking_until(compute_loop_deadline(base_wait, next_pulse_epoch));
    if (!received) continue;
    // d. A delivery, or a frame that could not be read.
    if (!*received) {
      warning_line("poll " + args.id +
                   ": a message could not be read: " + received->error().message);
      continue;
    }
    common::Delivery& delivery = **received;
    // A message whose sender found no listener and spooled it while this
    // run waited was kept before this one: it comes first, so the stream
    // shows messages in the order in which they were kept (a look at the
    // flag, when nothing was spooled). Should that use up a `--once` run's
    // one event, or the reader be gone, this one waits in the spool behind.
    const SpoolShown earlier = show_waiting_rows(false);
    if (earlier.output_failed || (args.once && earlier.shown > 0)) {
      if (keep_aside(delivery.payload())) delivery.kept();
      return end(LoopEnd{0});
    }
    if (!show(common::split_payload(delivery.payload()))) {
      // The reader is gone: the message waits in the spool for the next poll.
      if (keep_aside(delivery.payload())) delivery.kept();
      return end(LoopEnd{0});
    }
    delivery.kept();
    if (args.once) return end(LoopEnd{0});
    restart_pulse();
  }
}

}  // namespace

std::string session_id_for(std::string_view id, const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  if (auto own = calling_session_id()) return std::move(*own);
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
                        const std::function<bool(const std::string&)>& show, std::size_t limit,
                        const std::function<bool(const std::string&)>& has_room) {
  const auto dir = common::perch_dir(id);
  if (!dir) return {};
  const fs::path flag = common::has_messages_path(*dir);
  if (!ignore_flag && !util::exists(flag)) return {};
  if (ignore_flag && !util::exists(common::spool_path(*dir))) return {};
  const fs::path root = dir->parent_path();
  SpoolShown result;
  const auto spool_fault = [&](const Error& e) {
    warning_line("poll " + std::string(id) + ": cannot read the spool: " + e.message);
  };
  // One connection for the whole hand-out, each batch claimed in a
  // transaction of its own.
  auto db = common::open_spool_for_batches(id, root);
  if (!db) spool_fault(db.error());
  bool spool_failed = !db;
  // Each row is written on its own, so a write that fails leaves the rows
  // after it waiting. A row the reader has no room for would hold up the
  // rest of its batch, claimed but not shown, for as long as the reader
  // dawdles: those go back first, and rows are claimed one at a time until
  // the reader has room again. So a poll stuck on a slow reader holds only
  // the row it is writing.
  bool reader_keeps_up = true;
  bool write_failed = false;
  bool held_back = false;
  bool first_batch = true;
  const common::RowWriter write = [&](const std::vector<common::ClaimedRow>& rows) {
    std::size_t written = 0;
    held_back = false;
    for (; written < rows.size(); ++written) {
      reader_keeps_up = !has_room || has_room(rows[written].text);
      if (!reader_keeps_up && rows.size() > 1) {
        held_back = true;
        break;
      }
      if (!show(rows[written].text)) {
        write_failed = true;
        break;
      }
    }
    return written;
  };
  while (db && result.shown < limit && !util::stop_requested()) {
    const std::size_t wanted =
        std::min(limit - result.shown, reader_keeps_up ? SPOOL_BATCH_ROWS : std::size_t{1});
    auto batch = common::hand_out_rows(
        *db, id, root, {.include_deferred = false, .limit = wanted, .remove_history = first_batch},
        write);
    first_batch = false;
    if (!batch) {
      spool_fault(batch.error());
      spool_failed = true;
      break;
    }
    result.shown += batch->shown;
    if (batch->stranded > 0) {
      warning_line("poll " + std::string(id) + ": " + std::to_string(batch->stranded) +
                   " spooled message(s) could not be printed nor put back; they are marked "
                   "delivered");
    }
    if (write_failed || batch->stranded > 0) {
      result.output_failed = write_failed;
      spool_failed = batch->stranded > 0;
      break;
    }
    // A batch that came out short found the spool empty.
    if (!held_back && batch->shown < wanted) break;
  }
  // The flag stays up while rows are handed out, so a hook may take some of
  // them meanwhile. It goes once the spool was read, and comes back when
  // rows still wait (deferred ones, ones left for later, or one a sender
  // stored after the last claim: its own flag may have gone just now).
  if (!spool_failed) {
    std::error_code ec;
    fs::remove(flag, ec);
  }
  const auto left = db ? common::pending_count(*db) : common::pending_count(id, root);
  if (spool_failed || !left || *left > 0) (void)util::touch_file(flag);
  if (db) common::end_batches(*db);
  return result;
}

CommandResult run_poll(const cli::Poll& args) {
  if (auto checked = check_perch_id(args.id); !checked) return std::unexpected(checked.error());
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());

  const common::PerchState state = state_from_flags(args);
  // A poll that took the perch over from an older one serves the same
  // session, whose Claude Code process the record already names (seen from
  // here, the older poll would look like the parent).
  std::optional<std::uint32_t> parent_pid;
  if (is_handoff_child()) {
    if (const auto dir = common::perch_dir(args.id))
      parent_pid = common::get_parent_pid_from_info(*dir);
  }
  if (!parent_pid) parent_pid = util::get_parent_pid();
  const common::InfoJson info = common::InfoJson::make(
      args.id, args.mode, util::current_pid(), session_id_for(args.id, args.session_id), state,
      parent_pid, state == common::PerchState::Live ? current_dir_forward_slashes() : std::nullopt);
  if (auto put = put_in_service("poll", info); !put) return std::unexpected(put.error());

  // Step 2, the hand-off to a newer installed version.
  if (under_wrapper()) {
    if (common::handoff_available()) {
      (void)util::write_line(stderr, "HANDOFF_DEFER:" + args.id);
      return HANDOFF_DEFER_EXIT_CODE;
    }
  }
  bool may_hand_over = hands_over(args);
  std::optional<fs::path> target = may_hand_over ? common::handoff_available() : std::nullopt;
  for (;;) {
    if (target) {
      if (const auto status = hand_over(args, *target)) return *status;
      // The newer version cannot run: this one carries on, as the perch's
      // listener again (a release in between marked the record "BUSY").
      may_hand_over = false;
      if (auto put = put_in_service("poll", info); !put) return std::unexpected(put.error());
    }
    auto end = listen_loop(args, may_hand_over);
    if (!end) return std::unexpected(end.error());
    if (!end->hand_over_to) return end->status;
    target = std::move(end->hand_over_to);
  }
}

CommandResult run_setup(const cli::Setup& args) {
  if (auto checked = check_perch_id(args.id); !checked) return std::unexpected(checked.error());
  const auto dir = common::perch_dir(args.id);
  if (!dir) return path_failure(dir.error());

  // A perch that already has a record keeps its role, and its session and
  // owner unless a Claude Code session sets it up; a listener that holds it
  // now keeps it. Otherwise nobody listens yet: the
  // pid reads "BUSY", so the perch counts as online and senders spool for it
  // until a `poll` takes it.
  common::InfoJson info;
  if (auto existing = common::read_info(*dir)) {
    info = std::move(*existing);
    info.mode = args.mode;
    // Set up from a Claude Code session, the perch is that session's: its id
    // and its Claude Code process.
    if (auto own = calling_session_id()) {
      info.session_id = std::move(*own);
      if (const auto claude = util::get_parent_pid()) info.parent_pid = *claude;
    }
  } else {
    info =
        common::InfoJson::make(args.id, args.mode, 0, session_id_for(args.id, std::nullopt),
                               common::PerchState::Listener, util::get_parent_pid(), std::nullopt);
  }
  const std::optional<std::uint32_t> pid = info.pid.as_number();
  if (!pid || *pid == util::current_pid() || !util::is_process_alive(*pid)) {
    info.pid = common::PidValue::text("BUSY");
  }
  if (auto put = put_in_service("setup", info); !put) return std::unexpected(put.error());
  (void)util::write_line(stdout, "Perch " + args.id +
                                     " is set up; messages wait in its spool until `vurn poll " +
                                     args.id + "` runs");
  return 0;
}

}  // namespace vurn
