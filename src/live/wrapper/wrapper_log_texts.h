#pragma once
/// The texts of the Psyche wrapper's log that people and tests look for,
/// spelled once: the wrapper writes its lines with them and the tests wait
/// for them, so a reworded line cannot leave a test waiting for the old one.
/// A text ending in a blank, "=" or ": " is the start of a line that goes on.
#include <cstdint>
#include <string>
#include <string_view>

namespace vurn::live::wrapper::logtext {

// Start-up and end.
inline constexpr char WRAPPER_STARTED[] = "wrapper started";
inline constexpr char HANDOFF_HYDRATED[] =
    "HANDOFF: skipping init_session, rehydrated from wrapper-state.json";
inline constexpr char RECORD_REFUSED[] =
    "HANDOFF: wrapper-state.json names no Claude Code session id; starting a fresh session";
inline constexpr char SIGNOFFS_DRAINED[] = "drain_stale_init_signoffs: discarded ";
inline constexpr char WRAPPER_STOPPED[] = "wrapper stopped after ";
inline constexpr char STOP_REQUESTED[] = "stop requested (SIGTERM or SIGINT) during ";

// The session.
inline constexpr char SESSION_STARTED[] = "init_session: session=";
inline constexpr char SESSION_ATTEMPT[] = "init_session: attempt ";
inline constexpr char RECOVERY_SWITCHED[] = "[RECOVERY] stage 2 succeeded: cli_binary=";
inline constexpr char RECOVERY_SWITCHED_END[] = " from now on";

/// "init_session via <binary> FAILED: ", before the reason.
inline std::string session_start_failed(std::string_view binary) {
  return "init_session via " + std::string(binary) + " FAILED: ";
}
/// "[TURN] still waiting for <what> after ", before the seconds.
inline std::string turn_still_waiting(std::string_view what) {
  return "[TURN] still waiting for " + std::string(what) + " after ";
}

// The loop.
inline constexpr char POLL_ITERATION[] = "poll iteration ";
/// "poll iteration <n> starting".
inline std::string iteration_starting(std::uint32_t n) {
  return POLL_ITERATION + std::to_string(n) + " starting";
}
inline constexpr char EMPTY_POLL[] = "poll returned empty stdout";
/// The line of the `n`-th empty poll in a row.
inline std::string empty_poll(std::uint32_t n) {
  return EMPTY_POLL + std::string(" (consecutive_empty=") + std::to_string(n) +
         "/3, re-checking ready file and re-arming)";
}
inline constexpr char EMPTY_POLL_BACKSTOP[] =
    "poll returned empty stdout too many times in a row, exiting loop as safety backstop";
inline constexpr char READY_GONE_AFTER_EMPTY_POLL[] = "ready file gone after empty poll, exiting";
inline constexpr char TURN_DONE[] = "[TURN] done";
inline constexpr char FINAL_SESSION_DONE[] = "final session done, stopping";

// The held message.
inline constexpr char STAYS_IN_SPOOL[] = "[TURN] the message stays in the spool for another turn";
inline constexpr char STAYS_IN_MEMORY[] = "[TURN] the message stays in memory for another turn";
inline constexpr char GAVE_UP[] = "[TURN] gave up a message after ";
inline constexpr char FEEDING_AGAIN[] = "feeding again the message the spool could not keep";
/// At the wrapper's end, before the length: a message held in memory only
/// went into the spool for the next wrapper.
inline constexpr char KEPT_AT_STOP[] =
    "[HOLD] the message held in memory only is kept in the spool for the next wrapper (body_len=";
/// The same when the spool refused it even then.
inline constexpr char LOST_AT_STOP[] =
    "[HOLD] a message the spool could not keep is lost with this stop (body_len=";

// Markers.
/// "[MARKER] REPLY to <target>: ", before the length.
inline std::string marker_reply(std::string_view target) {
  return "[MARKER] REPLY to " + std::string(target) + ": ";
}
/// "[MARKER] NOTIFY to <self>: ", before the length.
inline std::string marker_notify(std::string_view self_id) {
  return "[MARKER] NOTIFY to " + std::string(self_id) + ": ";
}
inline constexpr char MARKER_UNKNOWN[] = "[MARKER] unknown marker type: ";

// The orphan path, in the order it writes them.
inline constexpr char ORPHAN_FIRING[] =
    "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)";
inline constexpr char ORPHAN_FIRED[] = "[ECHO-FIRE] orphan-path: exit=";
inline constexpr char ORPHAN_SIGNING_OFF[] =
    "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF";
inline constexpr char ORPHAN_STILL_GONE[] =
    "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF";
inline constexpr char ORPHAN_CONFIRMED[] = "orphan confirmed, breaking inner-poll loop";

// The control message and the hand-off.
inline constexpr char FIRE_RECEIVED[] = "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message";
inline constexpr char FIRE_SPAWNING[] = "[FIRE-EC] spawning _echo-commune --force prior_session=";
inline constexpr char HANDOFF_REFUSING[] = "HANDOFF wrapper: not handing over to ";

}  // namespace vurn::live::wrapper::logtext
