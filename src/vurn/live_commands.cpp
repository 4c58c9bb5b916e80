/*
 * Handlers of the live commands. Each one checks or resolves its ids, calls one function that does
 * the work, prints one line or table on success and returns 0, or returns the error through
 * fail_line or std::unexpected. Three commands share signoff_command and differ only in whether a
 * message is passed. Start, revive and fork share start_command; fork copies the files first and
 * then starts the new agent.
 */
#include "vurn/live_commands.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "live/commune.h"
#include "live/context_store.h"
#include "live/fork.h"
#include "live/listings.h"
#include "live/pick_spec.h"
#include "live/self_id.h"
#include "live/signoff.h"
#include "live/spine.h"
#include "live/start.h"
#include "store/id_validate.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/stop_signal.h"
#include "util/utf8.h"
#include "vurn/live_console.h"
#include "vurn/send.h"

namespace vurn::live {
namespace {

// The has-psyche word is parsed only after the id passes its check. The command goes ahead when
// either the Self's perch or its Psyche's perch exists, so a Psyche left alone can still be signed
// off.
CommandResult signoff_command(std::string_view id,
                              const std::optional<std::string>& has_psyche_word,
                              const std::optional<std::string>& message) {
  const auto checked = checked_agent_id(id);
  if (!checked) return std::unexpected(checked.error());
  const auto has_psyche = parse_has_psyche(has_psyche_word);
  if (!has_psyche) return fail_line(has_psyche.error());
  // Neither the Self's perch nor its Psyche's: nobody to sign off.
  if (!common::perch_exists(*checked) && !common::perch_exists(common::psyche_id_of(*checked)))
    return std::unexpected(perch_not_found(*checked));
  const SignoffOutcome outcome = signoff_result(*checked, *has_psyche, message);
  // A failed outcome is rendered by the same signoff_line, but it becomes the error text instead
  // of a line on standard output.
  if (outcome.failure) return fail_line(signoff_line(*checked, outcome));
  (void)util::write_line(stdout, signoff_line(*checked, outcome));
  return 0;
}

}  // namespace

// Puts one space between words and none at either end: {"fixed", "the", "bug"} gives "fixed the
// bug", and an empty list gives an empty string.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

CommandResult run_live_context_save(const cli::live::ContextSave& command) {
  const auto id = checked_agent_id(command.self_id);
  if (!id) return std::unexpected(id.error());
  // The summary arrives as separate words and is stored as one space-joined text.
  const auto saved = context_save_result(*id, join_words(command.summary));
  if (!saved) return fail_line(saved.error());
  (void)util::write_line(stdout,
                         fmt::format("Saved context of {} ({})", *id, util::to_utf8(*saved)));
  return 0;
}

CommandResult run_live_psyche_download(const cli::live::PsycheDownload& command) {
  const auto id = resolve_self_id(command.self_id);
  if (!id) return std::unexpected(id.error());
  const auto payload = download_payload(*id);
  // Every empty result gets the same NO-CONTEXT line with the id, whatever the reason
  // download_payload had for it.
  if (!payload) return fail_line(fmt::format("NO-CONTEXT:{} (no stored context)", *id));
  (void)util::write_stream(stdout, *payload);
  return 0;
}

CommandResult run_live_clear_psyche(const cli::live::ClearPsyche& command) {
  const auto id = resolve_self_id(command.self_id);
  if (!id) return std::unexpected(id.error());
  const auto removed = clear_psyche_result(*id);
  if (!removed) return fail_line(removed.error());
  // An empty list of removed files is not an error: nothing was stored, and the command still
  // exits 0.
  if (removed->empty()) {
    (void)util::write_line(stdout, fmt::format("Nothing to clear for {} (no stored context)", *id));
    return 0;
  }
  (void)util::write_line(
      stdout, fmt::format("Cleared the stored context of {}: removed {} (earlier versions stay in "
                          "the store's git history)",
                          *id, join_words(*removed)));
  return 0;
}

CommandResult run_live_amend_signoff(const cli::live::AmendSignoff& command) {
  const auto id = checked_agent_id(command.self_id);
  if (!id) return std::unexpected(id.error());
  const auto amended = amend_signoff_result(*id, join_words(command.message));
  if (!amended) return fail_line(amended.error());
  (void)util::write_line(stdout, fmt::format("Amended the stored context of {}", *id));
  return 0;
}

CommandResult run_live_commune(const cli::live::Commune& command) {
  const auto self_id = resolve_self_id(command.self_id);
  if (!self_id) return std::unexpected(self_id.error());
  const auto body = vurn::read_message_body();
  if (!body)
    return fail_line("could not read the commune body from standard input: " + body.error());
  // The UTF-8 check comes before commune_result, so an invalid body is never handed on. The
  // fault's offset is the byte where the bad sequence starts, and a truncated fault is reported as
  // an incomplete sequence.
  if (const auto fault = util::find_utf8_fault(*body)) {
    return fail_line(fmt::format(
        "the commune body on standard input is not valid UTF-8 ({} sequence at byte {}); "
        "nothing sent",
        fault->truncated ? "incomplete" : "invalid", fault->offset));
  }
  const auto outcome = commune_result(*self_id, *body);
  if (!outcome) return fail_line(outcome.error());
  // commune_result can succeed and still report the commune as lost; that case also fails the
  // command, naming the Psyche's id.
  if (outcome->lost) {
    return fail_line(
        fmt::format("the commune for {} was not stored: {}", outcome->psyche_id, *outcome->lost));
  }
  (void)util::write_line(stdout, commune_line(*outcome));
  return 0;
}

namespace {

CommandResult start_command(std::string_view id, const std::optional<std::uint64_t>& period,
                            StartKind kind) {
  // A refused period is a usage error and stops the command before start_live_agent runs.
  if (const auto refused = period_refusal(period)) return fail_line(*refused, ErrorKind::usage);
  const auto started = start_live_agent({std::string(id), period, kind, util::current_exe()});
  if (!started) return std::unexpected(started.error());
  (void)util::write_line(stdout, start_line(*started, kind));
  return 0;
}

}  // namespace

CommandResult run_live_start(const cli::live::Start& command) {
  return start_command(command.id, command.period, StartKind::start);
}

CommandResult run_live_revive(const cli::live::Revive& command) {
  return start_command(command.id, command.period, StartKind::revive);
}

CommandResult run_live_fork(const cli::live::Fork& command) {
  // Ids outside the agent-id alphabet get the fork's own codes; a valid one
  // that names no perch where Windows names files is refused as everywhere.
  for (const std::string* id : {&command.src, &command.new_id}) {
    // An id outside the agent-id alphabet is skipped here and is left to fork_files, whose failure
    // for it is reported as bad_agent_id below.
    if (!common::validate_agent_id(*id)) continue;
    if (const auto checked = checked_agent_id(*id); !checked)
      return std::unexpected(checked.error());
  }
  // Nothing is copied for an agent that could not be started.
  const bool ids_valid =
      common::validate_agent_id(command.src) && common::validate_agent_id(command.new_id);
  if (ids_valid) {
    // The new id must also pass the self-id check. Its failure uses the INVALID_NEW_ID prefix so
    // that it matches the fork's other codes.
    if (const auto self = checked_self_id(command.new_id); !self) {
      return fail_line(fmt::format("INVALID_NEW_ID:{} ({})", command.new_id, self.error().message),
                       ErrorKind::bad_agent_id);
    }
    if (const auto refused = period_refusal(command.period))
      return fail_line(*refused, ErrorKind::usage);
  }
  // fork_files runs even when an id is invalid; that case is only told apart by the error kind
  // chosen below.
  const auto copied = fork_files(command.src, command.new_id);
  if (!copied) {
    return fail_line(copied.error(), ids_valid ? ErrorKind::failed : ErrorKind::bad_agent_id);
  }
  (void)util::write_line(stdout, fork_line(command.src, command.new_id, *copied));
  // The fork line is printed before the new agent starts. When the start fails, the command fails,
  // and the copied files are not removed here.
  return start_command(command.new_id, command.period, StartKind::start);
}

CommandResult run_live_pulse_wait(const cli::live::PulseWait& command) {
  // This must run before the loop so that a stop request arriving during the wait is seen by
  // stop_requested.
  util::catch_stop_requests();
  using Clock = std::chrono::steady_clock;
  // Seconds beyond what the clock can hold are as good as forever: the wait
  // then ends only when it is stopped.
  const auto now = Clock::now();
  // The room is the whole seconds left before the clock's maximum. A request of that many seconds
  // or more becomes the maximum time point, so now + seconds cannot overflow. A request of 0 skips
  // the loop and triggers at once.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  const auto end = command.seconds >= static_cast<std::uint64_t>(room.count())
                       ? Clock::time_point::max()
                       : now + std::chrono::seconds(command.seconds);
  while (Clock::now() < end) {
    if (util::stop_requested()) return fail_line("pulse wait interrupted before its pulse");
    // Sleeping at most 100 ms means a stop request is noticed within about that time. The last
    // step is cut to the time that remains, so the wait does not overshoot its end.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - Clock::now()));
  }
  (void)util::write_line(stdout, "PULSE_TRIGGER (" + common::utc_iso(util::now_secs()) + ")");
  return 0;
}

CommandResult run_live_boot_spine(const cli::live::BootSpine& command) {
  const auto booted = boot_spine(command.id, util::current_exe());
  if (!booted) return std::unexpected(booted.error());
  (void)util::write_line(
      stdout,
      fmt::format("started spine {}: pid {} (its touch {} scans the wrapper pid files every "
                  "{} s)",
                  booted->spine_id, booted->pid, booted->touch_id, TOUCH_SCAN_PERIOD.count()));
  return 0;
}

CommandResult run_spine_wrapper(const cli::SpineWrapper& command) {
  const auto spine = checked_agent_id(command.spine_id);
  if (!spine) return std::unexpected(spine.error());
  // The Touch's id names its perch, not an agent.
  if (const auto touch = check_perch_id(command.touch_id); !touch)
    return std::unexpected(touch.error());
  // The data home is resolved first, so a path error is reported through path_failure before any
  // spine work starts.
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  return run_spine(*spine, command.touch_id, util::current_exe());
}

CommandResult run_touch_wrapper(const cli::TouchWrapper& command) {
  const auto spine = checked_agent_id(command.spine_id);
  if (!spine) return std::unexpected(spine.error());
  // The Touch's id names its perch, not an agent.
  if (const auto touch = check_perch_id(command.touch_id); !touch)
    return std::unexpected(touch.error());
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  return run_touch(*spine, command.touch_id);
}

CommandResult run_live_list(const cli::live::List&) {
  // An empty result is not an error: it prints "no live agents" and exits 0.
  const auto table = live_agents_table();
  if (!table) {
    (void)util::write_line(stdout, "no live agents");
    return 0;
  }
  (void)util::write_stream(stdout, *table);
  return 0;
}

CommandResult run_live_list_psyches(const cli::live::ListPsyches&) {
  const auto table = psyche_table();
  if (!table) {
    (void)util::write_line(stdout, "no psyche perches");
    return 0;
  }
  (void)util::write_stream(stdout, *table);
  return 0;
}

CommandResult run_live_stop(const cli::live::Stop& command) {
  // An id and --all are mutually exclusive, and giving both is a usage error.
  if (command.all && command.id)
    return fail_line("live stop takes an agent id or --all, not both", ErrorKind::usage);
  if (command.id) {
    if (const auto checked = checked_agent_id(*command.id); !checked)
      return std::unexpected(checked.error());
  }
  // The vurnery directory must be available before any agent is stopped, in both modes.
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  if (command.all) {
    const auto agents = live_agent_ids();
    if (agents.empty()) {
      (void)util::write_line(stdout, "no live agents to stop");
      return 0;
    }
    // With --all, a failure does not stop the loop: every agent is tried and its lines are
    // printed. The command then fails once with the count, for example "1 of 3".
    std::size_t failed = 0;
    for (const std::string& agent : agents) {
      const LiveStop stopped = stop_live_agent(agent);
      failed += stopped.failed ? 1 : 0;
      for (const std::string& line : stopped.lines) (void)util::write_line(stdout, line);
    }
    if (failed > 0) {
      return fail_line(fmt::format("live stop: {} of {} live agents are still in service", failed,
                                   agents.size()));
    }
    return 0;
  }
  const auto id = resolve_self_id(command.id);
  if (!id) return std::unexpected(id.error());
  // A name that matches no live agent gets not_found before any stop is tried.
  if (!live_agent_exists(*id))
    return fail_line(fmt::format("no live agent named '{}'", *id), ErrorKind::not_found);
  const LiveStop stopped = stop_live_agent(*id);
  for (const std::string& line : stopped.lines) (void)util::write_line(stdout, line);
  if (stopped.failed) return fail_line(fmt::format("live stop: {} is still in service", *id));
  return 0;
}

CommandResult run_live_signoff(const cli::live::Signoff& command) {
  return signoff_command(command.id, command.has_psyche, command.message);
}

// Takes the same path as live signoff, but without a message.
CommandResult run_signoff(const cli::Signoff& command) {
  return signoff_command(command.id, command.has_psyche, std::nullopt);
}

// Takes the same path as signoff, with no message.
CommandResult run_stash(const cli::Stash& command) {
  return signoff_command(command.id, command.has_psyche, std::nullopt);
}

// An indent of -1 writes the JSON on one line, and with ensure_ascii false, non-ASCII text stays
// UTF-8 instead of being escaped.
CommandResult run_live_pick_spec(const cli::live::PickSpec& command) {
  // Texts that are not UTF-8 (a typed name) are written with replacement
  // characters rather than failing the whole spec.
  (void)util::write_line(stdout, build_pick_spec(command.resolve)
                                     .dump(-1, ' ', false, PickSpecJson::error_handler_t::replace));
  return 0;
}

}  // namespace vurn::live
