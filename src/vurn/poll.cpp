// One `poll` run, in order:
//
//  1. Check the id. Under the Psyche wrapper, ask first whether a newer
//     installed version should take over: then print nothing, write
//     "HANDOFF_DEFER:<id>" on standard error and exit 2, leaving record and
//     `ready` as they were for the wrapper's hand-off.
//  2. Put the perch in service: write its record (this process as the
//     listener, the session's Claude Code process as `parent_pid` (a
//     hand-off child keeps the one recorded), the session id, the role
//     psyche / live / listener from the flags with psyche winning, the
//     working directory for a live perch) and its `ready` file, and drop the
//     hooks' remembered misses. Then a stream run (no `--once`, no `--pulse-interval`, not itself
//     a hand-off child) runs the newer `poll` on this process's standard
//     streams with VURN_HANDOFF_CHILD set, waits for it and exits with its
//     status; the child writes the record anew and takes the perch over.
//  3. Run the listening loop (poll/poll_loop.h) until `--once` has printed
//     its one event, the pulse interval ran out, a stop request arrived, the
//     perch was taken out of service, or standard output could not be
//     written; a newer version found meanwhile takes over after the loop
//     released the listener.
//
// Nothing is printed on standard output but event lines. Exit status: 0 for
// every ordinary end, 2 for bad input and the deferred hand-off, 1 when the
// perch cannot be written or the listener cannot be built, the newer
// version's status after a hand-off.
#include "vurn/poll.h"

#include <cstdio>

#include "live/wrapper/uuid_shape.h"
#include "msg/poll_handoff.h"
#include "poll/poll_loop.h"
#include "store/env_names.h"
#include "store/handoff.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/slashes.h"
#include "util/spawn.h"
#include "util/stop_signal.h"
#include "util/uuid.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;

/// A fault the run meets and goes on after, said at once.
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
  common::forget_session_misses();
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

CommandResult run_poll(const cli::Poll& args) {
  if (auto checked = check_perch_id(args.id); !checked) return std::unexpected(checked.error());
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());

  // The wrapper hands the perch over itself and finds its record and
  // `ready` file as they were.
  if (under_wrapper()) {
    if (common::handoff_available()) {
      (void)util::write_line(stderr, "HANDOFF_DEFER:" + args.id);
      return HANDOFF_DEFER_EXIT_CODE;
    }
  }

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
    auto loop = PollLoop::make({.id = args.id,
                                .once = args.once,
                                .live = args.live,
                                .psyche = args.psyche,
                                .pulse_interval = args.pulse_interval,
                                .timeout_ms = args.timeout,
                                .may_hand_over = may_hand_over});
    if (!loop) return std::unexpected(loop.error());
    PollLoop::End end = loop->run();
    if (!end.hand_over_to) return end.status;
    target = std::move(end.hand_over_to);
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
