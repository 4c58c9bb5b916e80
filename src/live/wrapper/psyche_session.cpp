/*
 * Runs the Psyche's coding-agent session: init_session starts one fresh and records its id,
 * resume_session_checked sends one turn into it, and pulse recovery retries the turn before
 * starting fresh under the recovery launcher. session_uuid_ names the session every resume uses,
 * cli_binary_ picks the launcher and changes only after a successful stage-two recovery, and gen_,
 * fresh_starts_ and last_fresh_launch_ follow the fresh starts that the daily refresh and the
 * hand-off record read. Every child run adds its time to child_time_ and reports progress through
 * watch.
 */
#include "live/wrapper/psyche_session.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "alarms/pulse_period.h"
#include "live/context_store.h"
#include "live/context_versioning.h"
#include "live/fault_barrier.h"
#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/uuid_shape.h"
#include "live/wrapper/wrapper_handoff.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/env_names.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::live::wrapper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path work_dir(std::string_view self_id) {
  return common::psyche_work_dir(self_id).value_or(fs::path());
}

}  // namespace

// last_fresh_launch_ starts at construction and holds until adopt or init_session replaces it.
PsycheSession::PsycheSession(const WrapperContext& context, std::function<bool()> holding)
    : context_(context),
      holding_(std::move(holding)),
      save_command_(context_save_command(context.config().exe)),
      tool_rule_(allowed_tools_rule(save_command_)),
      gen_(context.config().gen),
      last_fresh_launch_(Clock::now()) {}

// Nothing changes when rehydrate refuses the record; on success hydrated_from_handoff_ makes even
// the first fresh start of this wrapper a new generation.
bool PsycheSession::adopt(const common::WrapperHandoffState& record) {
  const auto taken = rehydrate(record);
  if (!taken) return false;
  session_uuid_ = taken->session_uuid;
  gen_ = taken->gen;
  last_fresh_launch_ = taken->last_fresh_launch;
  hydrated_from_handoff_ = true;
  return true;
}

common::WrapperHandoffState PsycheSession::handoff_record() const {
  return wrapper::handoff_record(session_uuid_, gen_, last_fresh_launch_);
}

util::EnvList PsycheSession::agent_environment() const {
  util::EnvList env = util::current_environment();
  // The Psyche is a session of its own: nothing of the Self's session or of
  // the inner poll's marking reaches it.
  for (const char* name : {common::UNDER_WRAPPER_ENV, common::HANDOFF_REFUSED_ENV,
                           common::SESSION_ID_ENV, common::PROGRAM_ENV, common::LIVE_ENV}) {
    std::erase_if(env, [&](const auto& entry) { return util::env_key_eq(entry.first, name); });
  }
  const std::string exe = util::to_utf8(context_.config().exe);
  // PROGRAM_ENV and LIVE_ENV are set again from this executable after being erased; e.g. an exe of
  // /x/vurn gives LIVE_ENV "/x/vurn live".
  env.emplace_back(common::PROGRAM_ENV, exe);
  env.emplace_back(common::LIVE_ENV, exe + " live");
  return env;
}

ChildWatch PsycheSession::watch(std::string_view what) const {
  ChildWatch w = context_.stop_watch();
  const auto& config = context_.config();
  w.report_every = std::chrono::duration_cast<std::chrono::seconds>(config.turn_report_every);
  // A turn_report_every under one second, zero or negative included, is raised to one second; e.g.
  // 500 ms truncates to 0 s and becomes 1 s.
  if (w.report_every.count() <= 0) w.report_every = std::chrono::seconds(1);
  w.report = [this, what = std::string(what)](std::chrono::seconds ran) {
    std::string waiting = "?";
    if (const auto root = common::vurnery_dir()) {
      if (const auto n = common::pending_count_non_deferred(context_.psyche_id(), *root)) {
        // The turn's own message is subtracted when holding_ says it sits in the spool, floored at
        // zero; without a count the line shows "?".
        waiting = std::to_string(std::max<std::int64_t>(0, *n - (holding_() ? 1 : 0)));
      }
    }
    context_.log(logtext::turn_still_waiting(what) + std::to_string(ran.count()) + " s (limit " +
                 std::to_string(context_.config().turn_timeout.count() / 1000) + " s); " + waiting +
                 " other message(s) wait in the spool");
  };
  return w;
}

bool PsycheSession::init_session(std::string_view binary) {
  const std::string& self_id = context_.self_id();
  const std::string prompt =
      init_prompt(self_id, context_.psyche_id(), save_command_, download_payload(self_id));
  context_.log("init_session via " + std::string(binary) +
               ": starting fresh Psyche session (prompt_bytes=" + std::to_string(prompt.size()) +
               ")");
  const AgentRun run =
      run_agent(util::u8path(binary), init_session_argv(tool_rule_), prompt, agent_environment(),
                work_dir(self_id), context_.config().turn_timeout, watch(binary));
  child_time_ += run.child_time;
  if (!run.reply) {
    context_.log(logtext::session_start_failed(binary) + run.failure);
    return false;
  }
  // A reply whose session_id is not of the UUID shape counts as a failed start and leaves
  // session_uuid_ unchanged.
  if (!is_uuid_shape(run.reply->session_id)) {
    context_.log(logtext::session_start_failed(binary) + "reply names no session id");
    return false;
  }
  session_uuid_ = run.reply->session_id;
  // The first fresh start of a cold-started wrapper is the generation the
  // live start counted; every later one is a generation of its own.
  if (fresh_starts_ > 0 || hydrated_from_handoff_) ++gen_;
  ++fresh_starts_;
  last_fresh_launch_ = Clock::now();
  record_fresh_start();
  context_.log(logtext::SESSION_STARTED + session_uuid_ + " gen=" + std::to_string(gen_) +
               " answer_chars=" + std::to_string(run.reply->result.size()) +
               " child_ms=" + std::to_string(run.child_time.count()));
  return true;
}

void PsycheSession::record_fresh_start() const {
  const std::string& self_id = context_.self_id();
  // The status file holds generation, session name and UTC start time, written atomically with
  // two-space indent; it and the context commit run in separate fault barriers, so a fault in one
  // does not skip the other.
  nlohmann::ordered_json status = {{"generation", gen_},
                                   {"session_name", context_.config().session_name},
                                   {"last_started", common::utc_iso(util::now_secs())}};
  fault_barrier([&] {
    const auto path = common::psyche_status_file(self_id);
    if (!path) {
      context_.log("init_session: status write failed: " + path.error().message);
      return;
    }
    const auto written = util::atomic_write_string(*path, status.dump(2) + "\n");
    if (!written) context_.log("init_session: status write failed: " + written.error().message());
  });
  // Committed only when the psyche directory is available, under the generation stored_generation
  // reads for the Self.
  fault_barrier([&] {
    if (const auto store = common::psyche_dir())
      commit_psyche_context(*store, self_id, stored_generation(self_id));
  });
}

bool PsycheSession::start_first_session() {
  auto wait = context_.config().session_retry_delay;
  // Waits grow threefold: with a session_retry_delay of 2000 ms and three attempts, the pauses are
  // 2000 ms and 6000 ms, with none after the last failure.
  for (std::uint32_t attempt = 1; attempt <= SESSION_START_ATTEMPTS; ++attempt) {
    if (init_session(cli_binary_)) return true;
    if (context_.stop_asked()) return false;
    if (!context_.psyche_ready()) {
      context_.log("ready file gone while no Psyche session could be started, exiting");
      return false;
    }
    if (attempt == SESSION_START_ATTEMPTS) break;
    context_.log(logtext::SESSION_ATTEMPT + std::to_string(attempt) + "/" +
                 std::to_string(SESSION_START_ATTEMPTS) + " failed; trying again in " +
                 std::to_string(wait.count()) + " ms");
    if (!context_.pause(wait)) return false;
    wait *= 3;
  }
  const std::string& self_id = context_.self_id();
  const std::string& psyche_id = context_.psyche_id();
  context_.log("init_session: no Psyche session after " + std::to_string(SESSION_START_ATTEMPTS) +
               " attempts; the wrapper ends and messages for " + psyche_id + " wait in its spool");
  const std::string notice = "The Psyche " + psyche_id + " is not running: its " + cli_binary_ +
                             " session could not be started (see its wrapper.log). Messages "
                             "for it wait in its spool; `vurn live revive " +
                             self_id + "` starts it again.";
  fault_barrier([&] { (void)deliver_body(self_id, psyche_id, notice); });
  return false;
}

void PsycheSession::refresh_if_old() {
  // An age equal to DAILY_REFRESH is still young; only a strictly older session is restarted.
  if (Clock::now() - last_fresh_launch_ <= DAILY_REFRESH) return;
  context_.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  (void)init_session(cli_binary_);
  // Reset even when the fresh start failed, so a failing refresh is tried again only after another
  // DAILY_REFRESH rather than on every call.
  last_fresh_launch_ = Clock::now();
}

PsycheSession::Turn PsycheSession::answer_turn(const std::string& text, bool pulse,
                                               std::optional<std::string>& answer) {
  bool stopped = false;
  // stopped is read after each stage: a stop during the first turn skips recovery, and one during
  // recovery reports interrupted.
  answer = resume_session_checked(text, cli_binary_, stopped);
  if (stopped) return Turn::interrupted;
  // Recovery is for pulses only; an unanswered ordinary message comes back as unanswered and its
  // retry is left to the caller.
  if (!answer && pulse) answer = handle_pulse_trigger_recovery(text, stopped);
  if (stopped) return Turn::interrupted;
  return answer ? Turn::answered : Turn::unanswered;
}

std::optional<std::string> PsycheSession::resume_session_checked(const std::string& text,
                                                                 std::string_view binary,
                                                                 bool& stopped) {
  // An empty session_uuid_ means no session was ever started or adopted, so one is started first
  // with the same binary.
  if (session_uuid_.empty()) {
    context_.log("[TURN] no Psyche session yet; starting one first");
    if (!init_session(binary)) {
      // A failed start counts as stopped only when a stop was asked for, so the caller can tell an
      // interruption from a failure.
      stopped = context_.stop_asked();
      context_.log("[TURN] no answer: no session (body_len=" + std::to_string(text.size()) + ")");
      return std::nullopt;
    }
  }
  const std::string& self_id = context_.self_id();
  // The Self's passive context is appended to every turn's text, so the logged input_bytes counts
  // both.
  const std::string input = text + alarms::compose_passive_context(self_id);
  context_.log("[TURN] resume via " + std::string(binary) + " session=" + session_uuid_ +
               " input_bytes=" + std::to_string(input.size()));
  const AgentRun run = run_agent(
      util::u8path(binary), resume_session_argv(session_uuid_, tool_rule_), input,
      agent_environment(), work_dir(self_id), context_.config().turn_timeout, watch(binary));
  child_time_ += run.child_time;
  const std::string child_ms = " child_ms=" + std::to_string(run.child_time.count());
  if (run.stopped) {
    stopped = true;
    context_.log("[TURN] ended by a stop request" + child_ms);
    return std::nullopt;
  }
  if (!run.reply) {
    context_.log("[TURN] no answer via " + std::string(binary) + ": " + run.failure + child_ms);
    return std::nullopt;
  }
  context_.log("[TURN] answer " + std::to_string(run.reply->result.size()) + " chars" + child_ms);
  return run.reply->result;
}

std::optional<std::string> PsycheSession::handle_pulse_trigger_recovery(const std::string& text,
                                                                        bool& stopped) {
  context_.log("[RECOVERY] stage 1: the pulse got no answer; retrying it via " + cli_binary_);
  if (auto answer = resume_session_checked(text, cli_binary_, stopped)) {
    context_.log("[RECOVERY] stage 1 answered");
    return answer;
  }
  if (stopped) return std::nullopt;
  context_.log("[RECOVERY] stage 2: fresh session via " + std::string(RECOVERY_CLI_BINARY));
  // Stage two starts a fresh session, which replaces session_uuid_ and may bump gen_, while
  // cli_binary_ stays as it was unless the start succeeds.
  if (!init_session(RECOVERY_CLI_BINARY)) {
    stopped = context_.stop_asked();
    context_.log("[RECOVERY] stage 2 failed; keeping cli_binary=" + cli_binary_);
    return std::nullopt;
  }
  // From here on every turn, refresh and later recovery uses the recovery launcher; nothing here
  // switches back.
  cli_binary_ = std::string(RECOVERY_CLI_BINARY);
  context_.log(logtext::RECOVERY_SWITCHED + cli_binary_ + logtext::RECOVERY_SWITCHED_END);
  return resume_session_checked(text, cli_binary_, stopped);
}

}  // namespace vurn::live::wrapper
