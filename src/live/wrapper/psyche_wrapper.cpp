#include "live/wrapper/psyche_wrapper.h"

#include <system_error>
#include <utility>

#include "live/fault_barrier.h"
#include "live/signoff.h"
#include "live/wrapper/echo_cadence.h"
#include "live/wrapper/markers.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper/received_text.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/poll_handoff.h"
#include "msg/spool.h"
#include "store/env_names.h"
#include "store/perches.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/ascii_case.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/path.h"
#include "util/process.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* flag_text(bool b) { return b ? "true" : "false"; }

/// Any line of `text`, trimmed, begins with the raw pulse line's word.
bool is_pulse_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (util::trim_white_space(text.substr(0, end)).starts_with("PULSE_TRIGGER")) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

PsycheWrapper::PsycheWrapper(WrapperConfig config)
    : context_(std::move(config)),
      session_(context_, [this] { return holding_; }),
      held_(context_),
      handoff_(context_, [this] { return session_.handoff_record(); }),
      echo_(context_),
      signoff_cutoff_epoch_(util::now_secs()) {
  if (const auto record = take_handoff_record(context_.psyche_id())) {
    if (session_.adopt(*record)) {
      signoff_cutoff_epoch_ = record->last_fresh_launch_epoch;
    } else {
      record_refused_ = true;
    }
  }
}

WrapperEnd PsycheWrapper::run() {
  log(logtext::WRAPPER_STARTED + (" gen=" + std::to_string(session_.gen())) +
      " session=" + context_.config().session_name +
      " handoff_hydrated=" + flag_text(session_.hydrated_from_handoff()));
  if (record_refused_) log(logtext::RECORD_REFUSED);
  if (session_.hydrated_from_handoff()) {
    log(logtext::HANDOFF_HYDRATED);
  } else if (!session_.start_first_session()) {
    if (context_.stop_asked()) {
      finish_interrupted("during the first session start");
      return WrapperEnd::interrupted;
    }
    cleanup();
    return WrapperEnd::stopped;
  }
  drain_stale_init_signoffs();
  consecutive_empty_ = 0;

  for (;;) {
    const Step step = iteration_step();
    if (step == Step::handed_off) return WrapperEnd::handed_off;
    if (step == Step::interrupted) return WrapperEnd::interrupted;
    if (step == Step::stop) break;
  }
  cleanup();
  return WrapperEnd::stopped;
}

PsycheWrapper::Step PsycheWrapper::iteration_step() {
  // The steps of one iteration in their order. Before a step marked as a
  // stop point, a stop asked for by then ends the wrapper, between two turns.
  struct Entry {
    bool stop_point;
    Outcome (PsycheWrapper::*run)(Work&);
  };
  static constexpr Entry steps[] = {
      {true, &PsycheWrapper::begin_iteration},   // count it, log it
      {false, &PsycheWrapper::orphan_check},     // the Self gone for good ends the loop
      {true, &PsycheWrapper::echo_cadence},      // an echo-commune run when one is due
      {false, &PsycheWrapper::handoff_check},    // a newer version takes over
      {false, &PsycheWrapper::ready_test},       // the Psyche still in service
      {false, &PsycheWrapper::daily_refresh},    // a fresh session once a day
      {true, &PsycheWrapper::take_text},         // the inner poll, its deferral, empty output
      {false, &PsycheWrapper::sign_off},         // the final turn of a sign-off
      {false, &PsycheWrapper::control_message},  // the control message never reaches the Psyche
      {false, &PsycheWrapper::psyche_turn},      // the turn and the markers of its answer
      {true, &PsycheWrapper::ready_after_turn},  // the Psyche still in service
  };
  Work work;
  for (const Entry& step : steps) {
    if (step.stop_point && context_.stop_asked()) return interrupt("between two turns");
    if (const Outcome end = (this->*step.run)(work)) return *end;
  }
  return Step::next;
}

PsycheWrapper::Outcome PsycheWrapper::begin_iteration(Work&) {
  ++iteration_;
  log(logtext::iteration_starting(iteration_));
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::orphan_check(Work&) {
  if (!check_orphan(context_)) return std::nullopt;
  log(logtext::ORPHAN_CONFIRMED);
  return Step::stop;
}

PsycheWrapper::Outcome PsycheWrapper::echo_cadence(Work&) {
  echo_.fire_echo_commune_if_due();
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::handoff_check(Work&) {
  // A message only this process holds (the spool could not keep it) is fed
  // first: a successor would never see it.
  if (held_.carrying() || !handoff_.check()) return std::nullopt;
  return Step::handed_off;
}

PsycheWrapper::Outcome PsycheWrapper::ready_test(Work&) {
  const bool ready = context_.psyche_ready();
  log(std::string("ready file exists: ") + flag_text(ready));
  if (ready) return std::nullopt;
  log("ready file gone before poll, exiting");
  return Step::stop;
}

PsycheWrapper::Outcome PsycheWrapper::daily_refresh(Work&) {
  session_.refresh_if_old();
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::take_text(Work& work) {
  work.started = Clock::now();
  if (auto carried = held_.take_carried()) {
    // Its turn failed while the spool could not keep it.
    work.text = std::move(*carried);
    log(logtext::FEEDING_AGAIN + (" (" + std::to_string(work.text.size()) + " bytes)"));
  } else if (const Outcome end = poll_step(work)) {
    return end;
  }
  // From here until the text is done with, it waits in the spool again; a
  // pulse is no message and is not kept.
  work.pulse = is_pulse_text(work.text);
  if (!work.pulse) (void)held_.hold(work.text);
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::poll_step(Work& work) {
  auto polled = poll_psyche();
  if (!polled) return Step::stop;
  if (polled->stopped) {
    // What it printed before it ended waits for the next wrapper.
    const std::string& out = polled->out;
    const bool kept =
        !util::trim_white_space(out).empty() && !is_pulse_text(out) && held_.hold(out);
    return interrupt(kept ? "the inner poll (its message kept in the spool)" : "the inner poll");
  }
  if (polled->exit_code == HANDOFF_DEFER_EXIT_CODE && handoff_.after_defer()) {
    return Step::handed_off;
  }
  work.text = std::move(polled->out);
  return empty_output(work.text);
}

PsycheWrapper::Outcome PsycheWrapper::empty_output(const std::string& text) {
  if (!util::trim_white_space(text).empty()) {
    consecutive_empty_ = 0;
    log("poll returned " + std::to_string(text.size()) + " bytes");
    return std::nullopt;
  }
  ++consecutive_empty_;
  log(logtext::empty_poll(consecutive_empty_));
  if (consecutive_empty_ >= MAX_CONSECUTIVE_EMPTY_EXITS) {
    log(logtext::EMPTY_POLL_BACKSTOP);
    return Step::stop;
  }
  if (!context_.psyche_ready()) {
    log(logtext::READY_GONE_AFTER_EMPTY_POLL);
    return Step::stop;
  }
  return Step::next;
}

PsycheWrapper::Outcome PsycheWrapper::sign_off(Work& work) {
  if (util::ascii_lower(work.text).find("init_signoff") == std::string::npos) return std::nullopt;
  switch (final_session(work.text)) {
    case Signoff::interrupted:
      return interrupt("the final Psyche turn (the sign-off kept in the spool)");
    case Signoff::done: held_.release(); return Step::stop;
    case Signoff::not_one: break;
  }
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::control_message(Work& work) {
  if (!handle_fire_echo_commune_arm(echo_, work.text)) return std::nullopt;
  held_.release();
  return Step::next;
}

PsycheWrapper::Outcome PsycheWrapper::psyche_turn(Work& work) {
  const auto child_before = session_.child_time();
  std::optional<std::string> answer;
  holding_ = held_.in_spool();
  const auto turn = session_.answer_turn(work.text, work.pulse, answer);
  holding_ = false;
  if (turn == PsycheSession::Turn::interrupted) {
    return interrupt(held_.in_spool() ? "a Psyche turn (its message kept in the spool)"
                                      : "a Psyche turn");
  }
  if (turn == PsycheSession::Turn::answered) {
    held_.answered();
    deliver_markers(context_, work.text, *answer);
  } else if (!work.pulse) {
    if (const auto wait = held_.failed()) (void)context_.pause(*wait);
  }
  const auto turn_time = Clock::now() - work.started;
  const auto child = session_.child_time() - child_before;
  log(logtext::TURN_DONE + (" turn_ms=" + std::to_string(millis(turn_time))) +
      " child_ms=" + std::to_string(millis(child)) + " answered=" + flag_text(answer.has_value()));
  return std::nullopt;
}

PsycheWrapper::Outcome PsycheWrapper::ready_after_turn(Work&) {
  if (context_.psyche_ready()) return std::nullopt;
  return Step::stop;
}

std::optional<PsycheWrapper::PollOutput> PsycheWrapper::poll_psyche() {
  const std::uint64_t period = echo_.select_pulse_period(context_.config().period);
  util::SubprocessOptions options;
  options.program = context_.config().exe;
  options.args = {"poll",     context_.psyche_id(), "listen",
                  "--psyche", "--pulse-interval",   std::to_string(period),
                  "--once"};
  util::EnvList env = util::current_environment();
  std::erase_if(env, [](const auto& entry) {
    return util::env_key_eq(entry.first, common::UNDER_WRAPPER_ENV) ||
           util::env_key_eq(entry.first, common::HANDOFF_REFUSED_ENV);
  });
  env.emplace_back(common::UNDER_WRAPPER_ENV, "1");
  // A newer version that failed to take over is not deferred to again.
  if (const auto refused = handoff_.refused_target())
    env.emplace_back(common::HANDOFF_REFUSED_ENV, util::to_utf8(*refused));
  options.env = std::move(env);
  options.in = util::Stdio::null;
  options.new_session = true;
  const auto ran = run_watched(options, {}, std::nullopt, context_.stop_watch());
  if (!ran) {
    log("poll spawn FAILED: " + ran.error());
    return std::nullopt;
  }
  log("poll exited code=" + std::to_string(ran->exit_code) +
      " stderr=" + std::string(util::trim_white_space(util::lossy_utf8(ran->err))));
  return PollOutput{ran->exit_code, util::lossy_utf8(ran->out), ran->stopped};
}

void PsycheWrapper::drain_stale_init_signoffs() {
  const std::string& psyche_id = context_.psyche_id();
  const auto root = common::vurnery_dir();
  if (!root) return;
  const auto rows = common::peek_all(psyche_id, *root);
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
  if (const auto marked = common::mark_delivered(psyche_id, stale, *root); !marked) {
    log("drain_stale_init_signoffs: FAILED: " + marked.error().message);
    return;
  }
  log(logtext::SIGNOFFS_DRAINED + std::to_string(stale.size()) +
      " sign-off message(s) from before this session");
}

PsycheWrapper::Signoff PsycheWrapper::final_session(const std::string& text) {
  const std::string& self_id = context_.self_id();
  // `live signoff` delivers its envelope before it takes the Self's perch out
  // of service, so give the Self a moment to go.
  const auto settle_until = Clock::now() + context_.config().signoff_settle;
  while (is_self_alive(self_id) && Clock::now() < settle_until) {
    if (!context_.pause(std::chrono::milliseconds(100))) return Signoff::interrupted;
  }
  if (is_self_alive(self_id)) {
    log("init_signoff received while the Self is still in service (body_len=" +
        std::to_string(text.size()) + "); handling it as a message");
    return Signoff::not_one;
  }
  log("init_signoff received (body_len=" + std::to_string(text.size()) +
      "): running the final Psyche turn");
  std::optional<std::string> answer;
  if (session_.answer_turn(text, is_pulse_text(text), answer) == PsycheSession::Turn::interrupted) {
    return Signoff::interrupted;
  }
  if (answer) {
    deliver_markers(context_, text, *answer);
  } else {
    log("final session got no answer; stopping all the same");
  }
  log(logtext::FINAL_SESSION_DONE);
  return Signoff::done;
}

bool PsycheWrapper::remove_own_pid_file() const {
  bool removed = false;
  fault_barrier([&] {
    const std::string& self_id = context_.self_id();
    const auto pid_file = common::wrapper_pid_file(self_id);
    if (pid_file &&
        read_wrapper_pid(self_id) == std::optional<std::uint32_t>(util::current_pid())) {
      std::error_code ec;
      removed = fs::remove(*pid_file, ec);
    }
  });
  return removed;
}

void PsycheWrapper::finish_interrupted(std::string_view what) {
  held_.keep_at_stop();
  const bool removed = remove_own_pid_file();
  log(logtext::STOP_REQUESTED + std::string(what) + ": ended it" +
      (removed ? ", removed the pid file" : "") + ", exiting after " + std::to_string(iteration_) +
      " iteration(s)");
}

PsycheWrapper::Step PsycheWrapper::interrupt(std::string_view what) {
  finish_interrupted(what);
  return Step::interrupted;
}

void PsycheWrapper::cleanup() {
  // Before the perch goes out of service: a message only this process holds
  // waits in the spool for the next wrapper.
  held_.keep_at_stop();
  fault_barrier([&] {
    const std::string& psyche_id = context_.psyche_id();
    if (const auto dir = common::perch_dir(psyche_id)) common::soft_stop_perch(*dir, psyche_id);
  });
  // The pid file names the running wrapper; it goes with this one only.
  (void)remove_own_pid_file();
  log(logtext::WRAPPER_STOPPED + std::to_string(iteration_) + " iteration(s)");
}

WrapperEnd run_psyche_wrapper(WrapperConfig config) {
  PsycheWrapper wrapper(std::move(config));
  return wrapper.run();
}

}  // namespace vurn::live::wrapper
