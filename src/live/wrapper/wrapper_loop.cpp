/*
 * Runs a Psyche's wrapper loop. Each pass spawns an inner poll process that prints one message,
 * feeds that text into a resumed agent session through run_agent, and delivers the REPLY and
 * NOTIFY markers found in the answer. WrapperState keeps the session id, generation, per-text
 * failure counts, a carried message and a hand-off refusal across iterations. run() starts or
 * rehydrates a session, discards stale sign-offs, then repeats iteration_step until it reports a
 * hand-off, an interruption or a stop. A message being answered is written back to the spool by
 * hold and marked delivered by release only once its turn ends, so a stop leaves it for the next
 * wrapper.
 */
#include "live/wrapper/wrapper_loop.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "alarms/pulse_period.h"
#include "live/context_store.h"
#include "live/context_versioning.h"
#include "live/fault_barrier.h"
#include "live/perch_process.h"
#include "live/signoff.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/markers.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper/received_text.h"
#include "live/wrapper/uuid_shape.h"
#include "live/wrapper/wrapper_handoff.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/poll_handoff.h"
#include "msg/spool.h"
#include "store/handoff.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "store/wrapper_state.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/same_file.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lowercases ASCII letters only; every other byte, including UTF-8 sequences, is copied unchanged.
// This makes the init_signoff search below case-insensitive.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* flag_text(bool b) { return b ? "true" : "false"; }

/// Any line of `text`, trimmed, begins with the raw pulse line's word.
bool is_pulse_text(std::string_view text) {
  // Each pass tests the text up to the next newline (or to the end when there is none), then drops
  // that line and its newline. For "hi\n  PULSE_TRIGGER x", "hi" fails and the trimmed second line
  // matches, so the result is true. Empty text gives false.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (util::trim_white_space(text.substr(0, end)).starts_with("PULSE_TRIGGER")) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

/// A file of the Psyche perch's directory; empty when the data home cannot be had.
fs::path psyche_path(std::string_view psyche_id, fs::path (*file)(const fs::path&)) {
  // Callers test the result with empty(); the hand-off record path, for one, counts as absent when
  // empty.
  return common::perch_file(psyche_id, file).value_or(fs::path());
}

fs::path handoff_record_path(std::string_view psyche_id) {
  return psyche_path(psyche_id, common::wrapper_state_path);
}

/// `env` less every entry named `name` (by the platform's comparison).
void drop_env(util::EnvList& env, std::string_view name) {
  // Removes all matching entries, not just the first, so a following emplace_back leaves exactly
  // one entry under that name.
  std::erase_if(env, [&](const auto& entry) { return util::env_key_eq(entry.first, name); });
}

std::int64_t millis(std::chrono::nanoseconds d) {
  // The duration is truncated toward zero, so 1.9 ms is logged as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// The size and time of last writing of `path`; nothing when it cannot be read.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> file_stamp(const fs::path& path) {
  // Either call failing yields nothing. refuse() then keeps the default size and time, and
  // refused() never counts a target without a stamp as the same file.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::pair{size, written};
}

}  // namespace

// signoff_cutoff_epoch_ starts at the current time, so sign-offs spooled before a cold start count
// as stale. A hand-off replaces it with the predecessor's last fresh launch.
WrapperState::WrapperState(WrapperConfig config)
    : config_(std::move(config)),
      self_id_(config_.self_id),
      psyche_id_(common::psyche_id_of(config_.self_id)),
      period_(config_.period),
      gen_(config_.gen),
      session_name_(config_.session_name),
      exe_(config_.exe),
      save_command_(context_save_command(config_.exe)),
      tool_rule_(allowed_tools_rule(save_command_)),
      last_fresh_launch_(Clock::now()),
      signoff_cutoff_epoch_(util::now_secs()) {
  // An empty configured log path falls back to the Psyche's wrapper log file, which is itself
  // empty when the data home cannot be had.
  log_ = WrapperLog(config_.log_path.empty() ? psyche_path(psyche_id_, common::wrapper_log_path)
                                             : config_.log_path);
  // The record is read once whatever happens to it; only a successor started
  // by a hand-off takes the session over, so a record left by a hand-off
  // whose successor never started cannot capture a later cold start.
  const fs::path record_path = handoff_record_path(psyche_id_);
  // Without a record path no hand-off can be taken up, and the wrapper stays on the cold-start
  // path.
  if (record_path.empty()) return;
  // The record is loaded and deleted whether or not the hand-off variable is set, so a cold start
  // consumes any record left behind.
  const auto record = common::load_and_delete(record_path);
  // The record is taken up only when the variable reads exactly "1".
  if (record && util::env_utf8(common::WRAPPER_HANDOFF_ENV) == std::optional<std::string>("1")) {
    // When rehydrate yields nothing, hydrated_from_handoff_ stays false. run() then logs the
    // refusal and starts a fresh session.
    const auto taken = rehydrate(*record);
    if (!taken) {
      record_refused_ = true;
      return;
    }
    session_uuid_ = taken->session_uuid;
    gen_ = taken->gen;
    last_fresh_launch_ = taken->last_fresh_launch;
    hydrated_from_handoff_ = true;
    // Sign-offs created at or before the predecessor's last fresh launch are drained later; those
    // that came after it are kept for this wrapper.
    signoff_cutoff_epoch_ = record->last_fresh_launch_epoch;
  }
}

bool WrapperState::psyche_ready() const {
  // Checked afresh on every call. A data home that cannot be had counts as not ready.
  const auto ready = common::ready_file(psyche_id_);
  return ready && util::exists(*ready);
}

bool WrapperState::stop_asked() const { return config_.stop_requested && config_.stop_requested(); }

bool WrapperState::pause(std::chrono::milliseconds d) const {
  // Sleeps in slices of at most 100 ms and checks for a stop between them. For 250 ms it sleeps
  // 100, 100 and 50 ms. A zero or negative d skips the loop and only reports whether a stop is
  // asked.
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (stop_asked()) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
  }
  return !stop_asked();
}

ChildWatch WrapperState::watch(std::string_view what) const {
  ChildWatch w;
  w.stop = [this] { return stop_asked(); };
  // The interval is truncated to whole seconds. A configured 500 ms therefore gives 0, which the
  // next line raises to 1 s.
  w.report_every = std::chrono::duration_cast<std::chrono::seconds>(config_.turn_report_every);
  if (w.report_every.count() <= 0) w.report_every = std::chrono::seconds(1);
  // The lambda captures this, so the watch must not outlive the state. `what` is copied into a
  // string because the view may not live that long.
  w.report = [this, what = std::string(what)](std::chrono::seconds ran) {
    std::string waiting = "?";
    if (const auto root = common::vurnery_dir()) {
      if (const auto n = common::pending_count_non_deferred(psyche_id_, *root)) {
        // While holding_ is set, the message being answered is itself a pending spool row, so one
        // is subtracted and the result clamped at zero. For example, 3 pending while holding gives
        // 2.
        waiting = std::to_string(std::max<std::int64_t>(0, *n - (holding_ ? 1 : 0)));
      }
    }
    log("[TURN] still waiting for " + what + " after " + std::to_string(ran.count()) +
        " s (limit " + std::to_string(config_.turn_timeout.count() / 1000) + " s); " + waiting +
        " other message(s) wait in the spool");
  };
  return w;
}

util::EnvList WrapperState::agent_environment() const {
  // The agent inherits this process's environment, less the names removed below.
  util::EnvList env = util::current_environment();
  // The Psyche is a session of its own: nothing of the Self's session or of
  // the inner poll's marking reaches it.
  for (const char* name : {common::UNDER_WRAPPER_ENV, common::HANDOFF_REFUSED_ENV,
                           "VURN_SESSION_ID", "VURN", "LIVE"}) {
    drop_env(env, name);
  }
  // VURN and LIVE are set afresh from this wrapper's executable. For an executable at /opt/x/bin,
  // LIVE becomes "/opt/x/bin live".
  const std::string exe = util::to_utf8(exe_);
  env.emplace_back("VURN", exe);
  env.emplace_back("LIVE", exe + " live");
  return env;
}

WrapperEnd WrapperState::run() {
  // Logs the generation and whether the state came from a hand-off record before any session work.
  log("wrapper started gen=" + std::to_string(gen_) + " session=" + session_name_ +
      " handoff_hydrated=" + flag_text(hydrated_from_handoff_));
  if (record_refused_) {
    log("HANDOFF: wrapper-state.json names no Claude Code session id; starting a fresh session");
  }
  // A hand-off successor already has the session id from the record, so it skips the first start
  // but still drains stale sign-offs.
  if (!hydrated_from_handoff_) {
    if (!start_first_session()) {
      // A failed first start ends as interrupted when a stop was asked. Otherwise cleanup takes
      // the Psyche perch out of service and the result is stopped.
      if (stop_asked()) {
        finish_interrupted("during the first session start");
        return WrapperEnd::interrupted;
      }
      cleanup();
      return WrapperEnd::stopped;
    }
  } else {
    log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  }
  drain_stale_init_signoffs();
  // Resets the empty-poll count before the first iteration.
  consecutive_empty_ = 0;

  // Step::next simply loops again. Hand-off and interruption return without cleanup, and only a
  // stop reaches cleanup.
  for (;;) {
    const Step step = iteration_step();
    if (step == Step::handed_off) return WrapperEnd::handed_off;
    if (step == Step::interrupted) return WrapperEnd::interrupted;
    if (step == Step::stop) break;
  }
  cleanup();
  return WrapperEnd::stopped;
}

bool WrapperState::start_first_session() {
  // Tries up to SESSION_START_ATTEMPTS times, tripling the wait after each failure. With a 1000 ms
  // delay the waits are 1000, 3000, 9000 ms. A stop request or a vanished ready file ends the
  // tries early.
  auto wait = config_.session_retry_delay;
  for (std::uint32_t attempt = 1; attempt <= SESSION_START_ATTEMPTS; ++attempt) {
    if (init_session(cli_binary_)) return true;
    if (stop_asked()) return false;
    if (!psyche_ready()) {
      log("ready file gone while no Psyche session could be started, exiting");
      return false;
    }
    // No wait follows the last failed attempt.
    if (attempt == SESSION_START_ATTEMPTS) break;
    log("init_session: attempt " + std::to_string(attempt) + "/" +
        std::to_string(SESSION_START_ATTEMPTS) + " failed; trying again in " +
        std::to_string(wait.count()) + " ms");
    if (!pause(wait)) return false;
    wait *= 3;
  }
  log("init_session: no Psyche session after " + std::to_string(SESSION_START_ATTEMPTS) +
      " attempts; the wrapper ends and messages for " + psyche_id_ + " wait in its spool");
  // When every attempt has failed, the Self gets a notice that names the revive command.
  const std::string notice = "The Psyche " + psyche_id_ + " is not running: its " + cli_binary_ +
                             " session could not be started (see its wrapper.log). Messages "
                             "for it wait in its spool; `vurn live revive " +
                             self_id_ + "` starts it again.";
  // The notice is sent inside fault_barrier with its result discarded; the method returns false
  // either way.
  fault_barrier([&] { (void)deliver_body(self_id_, psyche_id_, notice); });
  return false;
}

// Stop is checked between each stage that can take time, and each such check ends the pass as
// interrupted after finish_interrupted has run.
WrapperState::Step WrapperState::iteration_step() {
  if (stop_asked()) {
    finish_interrupted("between two turns");
    return Step::interrupted;
  }
  ++iteration_;
  log("poll iteration " + std::to_string(iteration_) + " starting");

  // True means the Self is confirmed gone and a sign-off was sent. The loop stops and run() cleans
  // up.
  if (check_orphan()) {
    log("orphan confirmed, breaking inner-poll loop");
    return Step::stop;
  }
  if (stop_asked()) {
    finish_interrupted("between two turns");
    return Step::interrupted;
  }

  // May set next_pulse_override_, which poll_psyche reads just below.
  fire_echo_commune_if_due();

  // A message only this process holds (the spool could not keep it) is fed
  // here first: a successor would never see it.
  if (const auto target = carried_ ? std::nullopt : common::handoff_available();
      target && !refused(*target)) {
    log("HANDOFF wrapper: new target=" + util::to_utf8(*target));
    // On success this process returns without cleanup, leaving the pid file and perch to the
    // successor.
    if (perform_wrapper_handoff(*target)) return Step::handed_off;
    log("HANDOFF wrapper: spawn failed, continuing as self");
  }

  const bool ready = psyche_ready();
  log(std::string("ready file exists: ") + flag_text(ready));
  if (!ready) {
    log("ready file gone before poll, exiting");
    return Step::stop;
  }

  // The result of the refresh is ignored, and the launch time is reset either way. A failing
  // refresh is therefore tried again only after another DAILY_REFRESH, not on every pass.
  if (Clock::now() - last_fresh_launch_ > DAILY_REFRESH) {
    log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    (void)init_session(cli_binary_);
    last_fresh_launch_ = Clock::now();
  }

  if (stop_asked()) {
    finish_interrupted("between two turns");
    return Step::interrupted;
  }

  std::string out;
  const auto turn_started = Clock::now();
  // A carried message replaces polling for this pass.
  if (carried_) {
    // Its turn failed while the spool could not keep it.
    out = std::move(*carried_);
    carried_.reset();
    log("feeding again the message the spool could not keep (" + std::to_string(out.size()) +
        " bytes)");
  } else {
    const auto polled = poll_psyche();
    // Polling yields nothing only when the poll process cannot be spawned, and that ends the loop.
    if (!polled) return Step::stop;
    // Only non-empty, non-pulse output is written back to the spool before the wrapper ends.
    if (polled->stopped) {
      // What it printed before it ended waits for the next wrapper.
      Held kept;
      if (!util::trim_white_space(polled->out).empty() && !is_pulse_text(polled->out)) {
        kept = hold(polled->out);
      }
      finish_interrupted(kept.row ? "the inner poll (its message kept in the spool)"
                                  : "the inner poll");
      return Step::interrupted;
    }

    // On the defer code the wrapper tries a hand-off. If there is no target, or the spawn fails,
    // the output is still handled below as a normal poll.
    if (polled->exit_code == HANDOFF_DEFER_EXIT_CODE) {
      log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      const auto target = common::handoff_available();
      if (target && !refused(*target)) {
        log("HANDOFF wrapper (from defer): target=" + util::to_utf8(*target));
        if (perform_wrapper_handoff(*target)) return Step::handed_off;
        log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
      } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
      }
    }

    out = polled->out;
    // Consecutive empty outputs are counted, and reaching MAX_CONSECUTIVE_EMPTY_EXITS ends the
    // loop. Any non-empty output resets the count.
    if (util::trim_white_space(out).empty()) {
      ++consecutive_empty_;
      log("poll returned empty stdout (consecutive_empty=" + std::to_string(consecutive_empty_) +
          "/3, re-checking ready file and re-arming)");
      if (consecutive_empty_ >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        log("poll returned empty stdout too many times in a row, exiting loop as safety "
            "backstop");
        return Step::stop;
      }
      if (!psyche_ready()) {
        log("ready file gone after empty poll, exiting");
        return Step::stop;
      }
      return Step::next;
    }
    consecutive_empty_ = 0;
    log("poll returned " + std::to_string(out.size()) + " bytes");
  }

  // From here until the text is done with, it waits in the spool again; a
  // pulse is no message and is not kept.
  const bool pulse = is_pulse_text(out);
  // A held row exists only when hold could spool the text; otherwise the message lives only in
  // `out` during the turn.
  Held held = pulse ? Held{} : hold(out);

  // The substring may appear anywhere and in any case. final_session decides whether this is a
  // real sign-off; not_one falls through to a normal turn.
  if (lower_ascii(out).find("init_signoff") != std::string::npos) {
    const Signoff signoff = final_session(out);
    if (signoff == Signoff::interrupted) {
      finish_interrupted("the final Psyche turn (the sign-off kept in the spool)");
      return Step::interrupted;
    }
    // A completed final turn releases the held row and stops, so run() performs cleanup.
    if (signoff == Signoff::done) {
      release(held);
      return Step::stop;
    }
  }

  // When the arm handler consumes the text, the held row is released without an agent turn.
  if (handle_fire_echo_commune_arm(*this, out)) {
    release(held);
    return Step::next;
  }

  // child_time_ is snapshotted here so the log reports only this turn's child time.
  const auto child_before = child_time_;
  std::optional<std::string> answer;
  // holding_ is set only for the turn, so the watch reports leave out the held copy of this
  // message.
  holding_ = held.row.has_value();
  const Turn turn = answer_turn(out, answer);
  holding_ = false;
  if (turn == Turn::interrupted) {
    finish_interrupted(held.row ? "a Psyche turn (its message kept in the spool)"
                                : "a Psyche turn");
    return Step::interrupted;
  }
  // The failure count is keyed by the trimmed text, so an answered retry clears the count that
  // turn_failed built up.
  if (turn == Turn::answered) {
    release(held);
    failed_turns_.erase(std::string(util::trim_white_space(out)));
    deliver_markers(out, *answer);
  } else if (!pulse) {
    turn_failed(out, held);
  }
  const auto turn_time = Clock::now() - turn_started;
  const auto child = child_time_ - child_before;
  log("[TURN] done turn_ms=" + std::to_string(millis(turn_time)) +
      " child_ms=" + std::to_string(millis(child)) + " answered=" + flag_text(answer.has_value()));
  if (stop_asked()) {
    finish_interrupted("between two turns");
    return Step::interrupted;
  }

  // A vanished ready file after the turn ends the loop.
  if (!psyche_ready()) return Step::stop;
  return Step::next;
}

// Writes the trimmed text back as a spool row with an empty sender and returns its row id. If the
// spool cannot be had or written, the returned row is empty and the caller goes on with the text
// in memory only.
WrapperState::Held WrapperState::hold(const std::string& text) {
  Held held;
  const auto root = common::vurnery_dir();
  if (!root) {
    log("[HOLD] the spool cannot be had; the message is kept in memory only");
    return held;
  }
  // As the inner poll printed it: a complete envelope with no sender, which
  // the next poll prints again unchanged.
  const std::string body(util::trim_white_space(text));
  const auto row = common::spool_message_row(psyche_id_, "", body, *root);
  if (!row) {
    log("[HOLD] could not keep the message in the spool (" + row.error().message +
        "); it is kept in memory only");
    return held;
  }
  held.row = *row;
  return held;
}

// Tries to mark the row delivered up to three times and logs only the third failure. The row is
// reset in every case, so a second release does nothing. Without a spool the loop never runs and
// the row is silently dropped.
void WrapperState::release(Held& held) {
  if (!held.row) return;
  const auto root = common::vurnery_dir();
  for (int attempt = 0; root && attempt < 3; ++attempt) {
    if (const auto marked = common::mark_delivered(psyche_id_, {*held.row}, *root)) {
      held.row.reset();
      return;
    } else if (attempt == 2) {
      log("[HOLD] could not mark the finished message delivered (" + marked.error().message +
          "); it may be fed again");
    }
  }
  held.row.reset();
}

void WrapperState::turn_failed(const std::string& text, Held& held) {
  const std::string key(util::trim_white_space(text));
  // Counts failures per trimmed text. At MAX_FAILED_TURNS the count is erased, the row released,
  // and the Self told the sender and first line.
  const std::uint32_t failures = ++failed_turns_[key];
  if (failures >= MAX_FAILED_TURNS) {
    failed_turns_.erase(key);
    release(held);
    const std::string sender = sender_of(text);
    log("[TURN] gave up a message after " + std::to_string(failures) +
        " failed turns (body_len=" + std::to_string(text.size()) + "); telling " + self_id_);
    const std::string notice = "The Psyche " + psyche_id_ + " gave up a message from " +
                               (sender.empty() ? std::string("no named sender") : sender) +
                               " after " + std::to_string(failures) +
                               " failed turns; its first line: " + first_line(text);
    fault_barrier([&] { (void)deliver_body(self_id_, psyche_id_, notice); });
    return;
  }
  // The wait is retry_delay times 4^(failures-1). With 1000 ms that gives 1000 ms after the first
  // failure, 4000 ms after the second and 16000 ms after the third.
  auto wait = config_.retry_delay;
  for (std::uint32_t i = 1; i < failures; ++i) wait *= 4;
  // With no spool row the text is carried to the next pass, which feeds it without polling. With a
  // row, the next poll returns it again.
  if (!held.row) carried_ = text;
  log("[TURN] the message stays " + std::string(held.row ? "in the spool" : "in memory") +
      " for another turn (failed " + std::to_string(failures) + "/" +
      std::to_string(MAX_FAILED_TURNS) + "); next try in " + std::to_string(wait.count()) + " ms");
  (void)pause(wait);
}

std::optional<WrapperState::PollOutput> WrapperState::poll_psyche() {
  // The pulse interval comes from select_pulse_period, given the configured period and the
  // override that the echo cadence may set.
  const std::uint64_t period = alarms::select_pulse_period(period_, next_pulse_override_);
  util::SubprocessOptions options;
  options.program = exe_;
  // Runs this executable's poll command in listen mode for a single message, in a new session with
  // null stdin.
  options.args = {"poll",     psyche_id_,         "listen",
                  "--psyche", "--pulse-interval", std::to_string(period),
                  "--once"};
  util::EnvList env = util::current_environment();
  // Both names are dropped first, so the poll sees exactly one under-wrapper marker and at most
  // one refusal entry.
  drop_env(env, common::UNDER_WRAPPER_ENV);
  drop_env(env, common::HANDOFF_REFUSED_ENV);
  env.emplace_back(common::UNDER_WRAPPER_ENV, "1");
  // A newer version that failed to take over is not deferred to again.
  if (refusal_) env.emplace_back(common::HANDOFF_REFUSED_ENV, util::to_utf8(refusal_->target));
  options.env = std::move(env);
  options.in = util::Stdio::null;
  options.new_session = true;
  ChildWatch w;
  w.stop = [this] { return stop_asked(); };
  const auto ran = run_watched(options, {}, std::nullopt, w);
  if (!ran) {
    log("poll spawn FAILED: " + ran.error());
    return std::nullopt;
  }
  log("poll exited code=" + std::to_string(ran->exit_code) +
      " stderr=" + std::string(util::trim_white_space(util::lossy_utf8(ran->err))));
  // Both output streams are decoded lossily into UTF-8; stopped reports whether the stop callback
  // ended the child.
  return PollOutput{ran->exit_code, util::lossy_utf8(ran->out), ran->stopped};
}

bool WrapperState::check_orphan() {
  // A living Self ends the check at once. Otherwise this fires a forced echo commune and waits for
  // it, sends an anonymous INIT_SIGNOFF to the Psyche, pauses for orphan_grace, and checks the
  // Self again.
  if (is_self_alive(self_id_)) return false;

  if (const auto session = read_self_session_uuid_from_info(self_id_)) {
    log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    util::SubprocessOptions options;
    options.program = exe_;
    options.args = build_orphan_fire_args(*session, self_id_, psyche_id_);
    options.in = util::Stdio::null;
    options.new_session = true;
    ChildWatch w;
    w.stop = [this] { return stop_asked(); };
    const auto ran = run_watched(options, {}, std::nullopt, w);
    if (ran) {
      log("[ECHO-FIRE] orphan-path: exit=" + std::to_string(ran->exit_code) + " stdout_bytes=" +
          std::to_string(ran->out.size()) + " stderr_bytes=" + std::to_string(ran->err.size()));
    } else {
      log("[ECHO-FIRE] orphan-path: spawn FAILED: " + ran.error());
    }
    // A stop during the echo run returns false; the next stop check in iteration_step turns it
    // into an interruption.
    if (stop_asked()) return false;
  } else {
    log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }

  log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
  const std::string envelope =
      compose_init_signoff_payload(common::local_iso_offset(util::now_secs()), std::nullopt);
  // The sign-off envelope is delivered only while the Psyche's ready file exists.
  if (psyche_ready()) {
    fault_barrier([&] { (void)deliver_body_anonymous(psyche_id_, envelope); });
  }
  // A stop during the grace period returns false before the Self is checked again.
  if (!pause(config_.orphan_grace)) return false;

  const bool still_gone = !is_self_alive(self_id_);
  log(still_gone ? "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"
                 : "Self parent recovered during grace period, continuing normally");
  // Signed off as `live signoff` signs off: the Self's perch goes out of
  // service, so it shows offline and the agent can be started again.
  if (still_gone) {
    // Takes the Self's perch out of service only when it is still gone after the grace period.
    if (const auto dir = common::perch_dir(self_id_)) common::soft_stop_perch(*dir, self_id_);
  }
  return classify_orphan_return(still_gone);
}

void WrapperState::fire_echo_commune_inner(std::string_view session_id, bool force,
                                           bool forward_to_self) {
  // The child is detached and not awaited. last_echo_start_ok_ records whether it started, for
  // fire_echo_commune_if_due to read.
  const auto argv = build_inner_argv(session_id, self_id_, psyche_id_, force, forward_to_self);
  const auto started = util::spawn_detached_no_inherit(exe_, argv, {});
  if (started) {
    log("[ECHO-FIRE] _echo-commune started pid=" + std::to_string(*started));
  } else {
    log("[ECHO-FIRE] _echo-commune spawn FAILED: " + started.error());
  }
  last_echo_start_ok_ = started.has_value();
}

void WrapperState::fire_echo_commune_if_due() {
  const auto sentinel = common::more_done_file(psyche_id_);
  if (!sentinel) return;
  // Fire runs a non-forced echo commune. SkipSentinelFresh shortens the next poll's pulse to the
  // remaining wait. Other decisions do nothing.
  const FireDecision decision = fire_decision(*sentinel, ECHO_COMMUNE_WINDOW);
  if (std::holds_alternative<Fire>(decision)) {
    // Without the Self's session id nothing fires, and the sentinel stays for the next pass.
    const auto session = read_self_session_uuid_from_info(self_id_);
    if (!session) {
      log("[ECHO-FIRE] cadence: due, but no Self info.json.session_id; not firing");
      return;
    }
    log("[ECHO-FIRE] cadence: sentinel due, firing _echo-commune session=" + *session);
    fire_echo_commune_inner(*session, false, false);
    // One run per idle spell: the idle hook writes the sentinel again when
    // the Self next goes idle. A failed start leaves it for the next try.
    if (last_echo_start_ok_) {
      std::error_code ec;
      fs::remove(*sentinel, ec);
    }
  } else if (const auto* fresh = std::get_if<SkipSentinelFresh>(&decision)) {
    // The override is read by poll_psyche in the same iteration.
    next_pulse_override_ = echo_wait_pulse_secs(fresh->remaining);
    log("[ECHO-FIRE] cadence: sentinel fresh, next pulse in " +
        std::to_string(*next_pulse_override_) + "s");
  }
}

void WrapperState::fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                                           std::string_view source) {
  log("[FIRE-EC] spawning _echo-commune --force prior_session=" + std::string(prior_session) +
      " forward_to_self=" + flag_text(forward_to_self) + " source=" + std::string(source));
  // Forced runs go through the same detached spawn and also set last_echo_start_ok_.
  fire_echo_commune_inner(prior_session, true, forward_to_self);
}

void WrapperState::dispatch_force(std::string_view prior_session, bool forward_to_self,
                                  std::string_view source) {
  // Passes its arguments on unchanged to fire_echo_commune_force.
  fire_echo_commune_force(prior_session, forward_to_self, source);
}

bool WrapperState::refused(const fs::path& target) {
  // A target counts as refused only while a refusal exists, the path is the same file with the
  // same size and write time, and the wait has not ended. Any other case clears the refusal and
  // allows a new hand-off.
  if (!refusal_) return false;
  const auto stamp = file_stamp(target);
  const bool same = util::is_same_file(target, refusal_->target) && stamp &&
                    stamp->first == refusal_->size && stamp->second == refusal_->written;
  if (same && Clock::now() < refusal_->until) return true;
  log("HANDOFF wrapper: trying " + util::to_utf8(target) + " again (" +
      (same ? "its wait is over" : "the executable changed") + ")");
  refusal_.reset();
  return false;
}

void WrapperState::refuse(const fs::path& target) {
  // Records the target's identity and an end time of now plus handoff_retry_after. poll_psyche
  // also passes the target to inner polls through the refusal variable.
  Refusal r;
  r.target = target;
  if (const auto stamp = file_stamp(target)) {
    r.size = stamp->first;
    r.written = stamp->second;
  }
  r.until = Clock::now() + config_.handoff_retry_after;
  refusal_ = r;
  log("HANDOFF wrapper: not handing over to " + util::to_utf8(target) + " again for " +
      std::to_string(config_.handoff_retry_after.count() / 1000) +
      " s unless it changes; its inner polls stay here meanwhile");
}

bool WrapperState::successor_took_over(std::uint32_t pid, bool record_written) {
  const fs::path record = handoff_record_path(psyche_id_);
  // Polls every 20 ms. It fails once a stop is asked or the pid no longer runs as this Self's
  // wrapper. When a record was written, it waits until the successor has deleted it, or fails at
  // handoff_confirm_limit.
  const auto until = Clock::now() + config_.handoff_confirm_limit;
  for (;;) {
    // Alive and running as this Self's wrapper (a program that died at once
    // may linger as a zombie, whose arguments cannot be read).
    if (stop_asked() || !is_psyche_wrapper_of(pid, self_id_)) return false;
    // The successor reads the record (and so deletes it) as it starts up.
    if (!record_written || !util::exists(record)) break;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After confirmation, the successor must still be this Self's wrapper once handoff_settle has
  // passed.
  if (!pause(config_.handoff_settle)) return false;
  return is_psyche_wrapper_of(pid, self_id_);
}

bool WrapperState::perform_wrapper_handoff(const fs::path& target) {
  const fs::path record_path = handoff_record_path(psyche_id_);
  const auto record = handoff_record(session_uuid_, gen_, last_fresh_launch_);
  // A failed record write is only logged. The successor then starts cold, and successor_took_over
  // is told not to wait for the record.
  const auto written = common::write_atomic(record_path, record);
  if (!written) log("HANDOFF wrapper: state write failed: " + written.error().message());
  const auto argv = wrapper_argv(self_id_, period_, gen_, session_name_);
  util::EnvList inherited = util::current_environment();
  // The refusal marker is not passed on; the rest of the inherited environment goes through
  // successor_environment.
  drop_env(inherited, common::HANDOFF_REFUSED_ENV);
  const auto env = successor_environment(std::move(inherited));
  const auto started = util::spawn_detached_no_inherit(target, argv, env);
  // Used on every failure path so that no unread record is left behind.
  const auto drop_record = [&] {
    // Nobody will read it: leave no record for a later start to find.
    std::error_code ec;
    fs::remove(record_path, ec);
  };
  if (!started) {
    log("HANDOFF wrapper: spawn_detached returned err");
    drop_record();
    refuse(target);
    return false;
  }
  // A successor still alive after a failed confirmation is killed, and the target is refused so
  // the next passes keep running here.
  if (!successor_took_over(*started, written.has_value())) {
    const bool alive = util::is_process_alive(*started);
    log("HANDOFF wrapper: successor pid=" + std::to_string(*started) +
        (alive ? " did not take the perch in time; ending it" : " ended before it took the perch"));
    if (alive) util::kill_process(*started);
    drop_record();
    refuse(target);
    return false;
  }
  // Rewrites the pid file with the successor's pid. Failures are logged only, and the hand-off
  // still counts as done.
  if (const auto pid_file = common::wrapper_pid_file(self_id_); !pid_file) {
    log("HANDOFF wrapper: failed to update pid file .psyche-wrapper-" + self_id_ +
        ".pid: " + pid_file.error().message);
  } else if (const auto w = util::atomic_write_string(*pid_file, wrapper_pid_text(*started)); !w) {
    log("HANDOFF wrapper: failed to update pid file " + util::to_utf8(*pid_file) + ": " +
        w.error().message());
  }
  log("HANDOFF wrapper: new pid=" + std::to_string(*started) + ", exiting");
  return true;
}

bool WrapperState::init_session(std::string_view binary) {
  // The prompt combines the two ids, the save command and the Self's download payload.
  const std::string prompt =
      init_prompt(self_id_, psyche_id_, save_command_, download_payload(self_id_));
  log("init_session via " + std::string(binary) +
      ": starting fresh Psyche session (prompt_bytes=" + std::to_string(prompt.size()) + ")");
  const fs::path cwd = common::psyche_work_dir(self_id_).value_or(fs::path());
  // Runs the agent with turn_timeout and the stop-aware watch. The child time is added whether or
  // not the run succeeds.
  const AgentRun run = run_agent(util::u8path(binary), init_session_argv(tool_rule_), prompt,
                                 agent_environment(), cwd, config_.turn_timeout, watch(binary));
  child_time_ += run.child_time;
  if (!run.reply) {
    log("init_session via " + std::string(binary) + " FAILED: " + run.failure);
    return false;
  }
  // A reply without a UUID-shaped session id counts as a failure; no state changes and the
  // generation stays.
  if (!is_uuid_shape(run.reply->session_id)) {
    log("init_session via " + std::string(binary) + " FAILED: reply names no session id");
    return false;
  }
  session_uuid_ = run.reply->session_id;
  // The first fresh start of a cold-started wrapper is the generation the
  // live start counted; every later one is a generation of its own.
  if (fresh_starts_ > 0 || hydrated_from_handoff_) ++gen_;
  ++fresh_starts_;
  last_fresh_launch_ = Clock::now();

  // ordered_json keeps the key order as written. The file gets two-space indentation and a
  // trailing newline.
  nlohmann::ordered_json status = {{"generation", gen_},
                                   {"session_name", session_name_},
                                   {"last_started", common::utc_iso(util::now_secs())}};
  // The status write and the context commit each run inside fault_barrier; neither affects the
  // true result.
  fault_barrier([&] {
    const auto path = common::psyche_status_file(self_id_);
    if (!path) {
      log("init_session: status write failed: " + path.error().message);
      return;
    }
    const auto written = util::atomic_write_string(*path, status.dump(2) + "\n");
    if (!written) log("init_session: status write failed: " + written.error().message());
  });
  fault_barrier([&] {
    if (const auto store = common::psyche_dir()) commit_psyche_context(*store, self_id_);
  });
  log("init_session: session=" + session_uuid_ + " gen=" + std::to_string(gen_) +
      " answer_chars=" + std::to_string(run.reply->result.size()) +
      " child_ms=" + std::to_string(run.child_time.count()));
  return true;
}

void WrapperState::drain_stale_init_signoffs() {
  // Reads every spool row for the Psyche and marks delivered the sign-offs created at or before
  // the cutoff. An unreadable spool or a failed mark is logged only.
  const auto root = common::vurnery_dir();
  if (!root) return;
  const auto rows = common::peek_all(psyche_id_, *root);
  if (!rows) {
    log("drain_stale_init_signoffs: spool unreadable: " + rows.error().message);
    return;
  }
  std::vector<std::int64_t> stale;
  for (const auto& row : *rows) {
    // Only a sign-off itself: a message that talks about one is a message.
    if (row.created_at <= signoff_cutoff_epoch_ && is_init_signoff_row(row.from_id, row.body)) {
      stale.push_back(row.id);
    }
  }
  if (stale.empty()) return;
  if (const auto marked = common::mark_delivered(psyche_id_, stale, *root); !marked) {
    log("drain_stale_init_signoffs: FAILED: " + marked.error().message);
    return;
  }
  log("drain_stale_init_signoffs: discarded " + std::to_string(stale.size()) +
      " sign-off message(s) from before this session");
}

WrapperState::Signoff WrapperState::final_session(const std::string& text) {
  // `live signoff` delivers its envelope before it takes the Self's perch out
  // of service, so give the Self a moment to go.
  const auto settle_until = Clock::now() + config_.signoff_settle;
  while (is_self_alive(self_id_) && Clock::now() < settle_until) {
    if (!pause(std::chrono::milliseconds(100))) return Signoff::interrupted;
  }
  // If the Self is still alive, the caller handles the text as an ordinary message.
  if (is_self_alive(self_id_)) {
    log("init_signoff received while the Self is still in service (body_len=" +
        std::to_string(text.size()) + "); handling it as a message");
    return Signoff::not_one;
  }
  log("init_signoff received (body_len=" + std::to_string(text.size()) +
      "): running the final Psyche turn");
  std::optional<std::string> answer;
  const Turn turn = answer_turn(text, answer);
  if (turn == Turn::interrupted) return Signoff::interrupted;
  // The final turn counts as done even without an answer, so the wrapper stops.
  if (answer) {
    deliver_markers(text, *answer);
  } else {
    log("final session got no answer; stopping all the same");
  }
  log("final session done, stopping");
  return Signoff::done;
}

WrapperState::Turn WrapperState::answer_turn(const std::string& text,
                                             std::optional<std::string>& answer) {
  // One resume is tried first, then the two-stage recovery when there is no answer. A stop at
  // either point returns interrupted.
  bool stopped = false;
  answer = resume_session_checked(text, cli_binary_, stopped);
  if (stopped) return Turn::interrupted;
  if (!answer) answer = handle_pulse_trigger_recovery(text, stopped);
  if (stopped) return Turn::interrupted;
  return answer ? Turn::answered : Turn::unanswered;
}

std::optional<std::string> WrapperState::resume_session_checked(const std::string& text,
                                                                std::string_view binary,
                                                                bool& stopped) {
  // An empty session id makes the turn start a fresh session first; a failed start gives no
  // answer.
  if (session_uuid_.empty()) {
    log("[TURN] no Psyche session yet; starting one first");
    if (!init_session(binary)) {
      stopped = stop_asked();
      log("[TURN] no answer: no session (body_len=" + std::to_string(text.size()) + ")");
      return std::nullopt;
    }
  }
  // The passive context is appended after the message text before it goes to the agent.
  const std::string input = text + alarms::compose_passive_context(self_id_);
  log("[TURN] resume via " + std::string(binary) + " session=" + session_uuid_ +
      " input_bytes=" + std::to_string(input.size()));
  const fs::path cwd = common::psyche_work_dir(self_id_).value_or(fs::path());
  const AgentRun run =
      run_agent(util::u8path(binary), resume_session_argv(session_uuid_, tool_rule_), input,
                agent_environment(), cwd, config_.turn_timeout, watch(binary));
  child_time_ += run.child_time;
  // A stop-ended run sets the caller's flag, which answer_turn turns into Turn::interrupted.
  if (run.stopped) {
    stopped = true;
    log("[TURN] ended by a stop request child_ms=" + std::to_string(run.child_time.count()));
    return std::nullopt;
  }
  if (!run.reply) {
    log("[TURN] no answer via " + std::string(binary) + ": " + run.failure +
        " child_ms=" + std::to_string(run.child_time.count()));
    return std::nullopt;
  }
  log("[TURN] answer " + std::to_string(run.reply->result.size()) +
      " chars child_ms=" + std::to_string(run.child_time.count()));
  return run.reply->result;
}

std::optional<std::string> WrapperState::handle_pulse_trigger_recovery(const std::string& text,
                                                                       bool& stopped) {
  // Stage 1 retries with the current binary. Together with answer_turn's first try, a turn can run
  // up to three resumes.
  log("[RECOVERY] stage 1: the turn got no answer; retrying it via " + cli_binary_);
  if (auto answer = resume_session_checked(text, cli_binary_, stopped)) {
    log("[RECOVERY] stage 1 answered");
    return answer;
  }
  if (stopped) return std::nullopt;
  log("[RECOVERY] stage 2: fresh session via " + std::string(RECOVERY_CLI_BINARY));
  // Stage 2 starts a fresh session with RECOVERY_CLI_BINARY. Only on success does cli_binary_
  // switch for all later turns.
  if (!init_session(RECOVERY_CLI_BINARY)) {
    stopped = stop_asked();
    log("[RECOVERY] stage 2 failed; keeping cli_binary=" + cli_binary_);
    return std::nullopt;
  }
  cli_binary_ = std::string(RECOVERY_CLI_BINARY);
  log("[RECOVERY] stage 2 succeeded: cli_binary=" + cli_binary_ + " from now on");
  return resume_session_checked(text, cli_binary_, stopped);
}

void WrapperState::deliver_markers(const std::string& received, const std::string& answer) {
  // Markers are handled in order. REPLY goes to the target derived from the received text, and
  // NOTIFY goes to the Self, both sent from the Psyche. Each delivery runs in its own
  // fault_barrier call with its result discarded.
  for (const Marker& marker : parse_markers(answer)) {
    if (marker.type == "REPLY") {
      const std::string target = reply_target(received, self_id_, psyche_id_);
      log("[MARKER] REPLY to " + target + ": " + std::to_string(marker.content.size()) + " chars");
      fault_barrier([&] { (void)deliver_body(target, psyche_id_, marker.content); });
    } else if (marker.type == "NOTIFY") {
      log("[MARKER] NOTIFY to " + self_id_ + ": " + std::to_string(marker.content.size()) +
          " chars");
      fault_barrier([&] { (void)deliver_body(self_id_, psyche_id_, marker.content); });
    } else {
      log("[MARKER] unknown marker type: " + marker.type);
    }
  }
}

void WrapperState::finish_interrupted(std::string_view what) {
  // A carried message is tried in the spool one last time; if that fails too, it is lost.
  if (carried_ && !hold(*carried_).row) {
    log("[HOLD] a message the spool could not keep is lost with this stop (body_len=" +
        std::to_string(carried_->size()) + ")");
  }
  bool removed = false;
  // The pid file is removed only when it names this process, so a successor's pid file is left
  // alone. Unlike cleanup, this leaves the Psyche perch in service.
  fault_barrier([&] {
    const auto pid_file = common::wrapper_pid_file(self_id_);
    if (pid_file &&
        read_wrapper_pid(self_id_) == std::optional<std::uint32_t>(util::current_pid())) {
      std::error_code ec;
      removed = fs::remove(*pid_file, ec);
    }
  });
  log("stop requested (SIGTERM or SIGINT) during " + std::string(what) + ": ended it" +
      (removed ? ", removed the pid file" : "") + ", exiting after " + std::to_string(iteration_) +
      " iteration(s)");
}

void WrapperState::cleanup() {
  // Takes the Psyche perch out of service, then removes the pid file if it names this process.
  // Each step runs in its own fault_barrier call.
  fault_barrier([&] {
    if (const auto dir = common::perch_dir(psyche_id_)) common::soft_stop_perch(*dir, psyche_id_);
  });
  fault_barrier([&] {
    // The pid file names the running wrapper; it goes with this one only.
    const auto pid_file = common::wrapper_pid_file(self_id_);
    if (pid_file &&
        read_wrapper_pid(self_id_) == std::optional<std::uint32_t>(util::current_pid())) {
      std::error_code ec;
      fs::remove(*pid_file, ec);
    }
  });
  log("wrapper stopped after " + std::to_string(iteration_) + " iteration(s)");
}

WrapperEnd run_psyche_wrapper(WrapperConfig config) {
  // Builds the state, which may consume a hand-off record, and runs the loop to its end.
  WrapperState state(std::move(config));
  return state.run();
}

}  // namespace vurn::live::wrapper
