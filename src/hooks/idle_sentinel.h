#pragma once
/// The idle hook's work (Notification, idle_prompt): the idle sentinel
/// `.more-done` in the Psyche perch of the calling session's live Self, for
/// the Psyche wrapper's echo-commune cadence. Nothing here prints.
#include <string_view>

namespace vurn::hooks {

/// Writes the empty `.more-done` into the perch `<self_id>-psyche`, creating
/// it or truncating it, when echo-commune's own session is not the caller
/// (`VURN_ECHO_COMMUNE` unset or empty), the Self's record parses, its state
/// is live, its session id is not empty, and the Psyche perch has its
/// `ready` file. Every other outcome is silent.
void write_more_done_sentinel(std::string_view self_id);

/// The hook's work on its input: finds the calling session's Self perch (by
/// the input's `session_id`, else through the process tree) and writes its
/// sentinel. A notification other than "idle_prompt", or input that is not a
/// JSON object, does nothing. Never throws.
void idle_hook(std::string_view input);

}  // namespace vurn::hooks
