#pragma once
/// The session-start hook (`plugin-session-start`): publishes the program and
/// the session id to the session's shell through its environment file,
/// records the new session id in the calling session's perch, moves the
/// session to the newest installed version, and prints the session-start
/// text. After "/clear" or "/compact" that text is the perch's
/// re-orientation, and a live Self's Psyche is asked to brief the Self on
/// the session that has just ended; otherwise it is the session-resume text.
/// Each step that cannot be done is skipped; nothing reaches Claude Code.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/perches.h"

namespace vurn::hooks {

// Each step that looks for the session's perch takes the listing the hook
// made once; the forms without one list the perches themselves.

/// True for the 8-4-4-4-12 shape of a Claude Code session id: 36 bytes, "-"
/// at bytes 8, 13, 18 and 23, ASCII hexadecimal digits (either case) elsewhere.
bool is_claude_uuid_shape(std::string_view text);

/// `text` as the inside of a double-quoted shell word: a backslash before
/// every backslash, double quote, dollar sign and backquote.
std::string shell_double_quote_escaped(std::string_view text);

/// Appends `export VURN="<exe>"` and `export LIVE="<exe> live"` (the running
/// executable, "\" turned into "/") to the file `CLAUDE_ENV_FILE` names,
/// creating it. True when the file opened and took both lines.
bool write_env_vars();

/// Appends `export VURN_SESSION_ID="<sid>"` for the input's session id.
/// Nothing for an unusable input or one without a session id.
void write_session_id(std::string_view input);

/// The session id that the calling session's perch (found through its Claude
/// Code process alone) recorded before this start: the session that has just
/// ended. Nothing for an input without a session id, no perch, a record that
/// does not read, or an empty recorded id.
std::optional<std::string> snapshot_prior_session_id(std::string_view input);
std::optional<std::string> snapshot_prior_session_id(std::string_view input,
                                                     const common::PerchListing& perches);

/// Records the input's session id in the perch that names that session, else
/// in the perch of the calling session's Claude Code process.
void refresh_info_json_session_id(std::string_view input);
/// The same in a listing, which then holds the changed record.
void refresh_info_json_session_id(std::string_view input, common::PerchListing& perches);

/// The perch to re-orient: the one recording `VURN_SESSION_ID` when that is
/// set, else the perch of the calling session's Claude Code process.
std::optional<std::string> resolve_agent_id_for_reorientation();
std::optional<std::string> resolve_agent_id_for_reorientation(const common::PerchListing& perches);

/// The control message asking the Psyche wrapper to brief the Self on
/// session `prior`; nothing when `prior` lacks the session-id shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior,
                                                        std::string_view source_token);

/// Sends the control message from `self_id` to `<self_id>-psyche`; a
/// malformed prior id sends nothing and says so on standard error. No failure
/// of the delivery leaves this function.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior,
                                std::string_view source_token);

/// After "/clear" or "/compact" of a session that is neither an agent-mode
/// nor a team session and has a perch: prints its re-orientation, then asks a
/// live Self's Psyche for the brief. True when it handled the session start.
bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior);
bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior,
                                    const common::PerchListing& perches);

/// The whole hook, steps in their fixed order. `read_input` is asked once,
/// after the program's lines were written; input that is not UTF-8 counts as
/// empty. The perch directories are walked once, after the input is read,
/// and every step works on that walk. Never throws.
void run_session_start(const std::function<std::string()>& read_input);

}  // namespace vurn::hooks
