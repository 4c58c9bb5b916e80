#pragma once
/// Every environment variable of this system the program reads or sets,
/// spelled once. The platform's own (PATH, HOME, USERPROFILE, LOCALAPPDATA,
/// XDG_*) stay with the code that asks for them.
#include <string>

namespace vurn::common {

/// The program's executable and it followed by " live": what the
/// session-start hook publishes to the session's shell commands.
inline constexpr const char* PROGRAM_ENV = "VURN";
inline constexpr const char* LIVE_ENV = "LIVE";
/// The calling Claude Code session's id, published by the session-start hook.
inline constexpr const char* SESSION_ID_ENV = "VURN_SESSION_ID";
/// Set and not empty in the echo-commune summariser's session: its hooks
/// only take their input.
inline constexpr const char* ECHO_COMMUNE_ENV = "VURN_ECHO_COMMUNE";
/// The data home, when set and not empty.
inline constexpr const char* DATA_HOME_ENV = "VORQ_HOME";
/// The trace switch.
inline constexpr const char* TRACE_ENV = "VORQ_TRACE";

/// Set to "1" by the Psyche wrapper on every inner poll it runs.
inline constexpr const char* UNDER_WRAPPER_ENV = "VURN_UNDER_WRAPPER";
/// Set to "1" by an outgoing wrapper on the successor it starts.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "VORQ_WRAPPER_HANDOFF";
/// Set by the poll hand-off on the newer poll it starts.
inline constexpr const char* HANDOFF_CHILD_ENV = "VURN_HANDOFF_CHILD";
/// Reserved; no process of this system sets or reads it.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "VORQ_TRAMPOLINE_GUARD";
/// Set by the Psyche wrapper on an inner poll to the newer executable that
/// failed to take over from it, so that poll does not defer to it again.
inline constexpr const char* HANDOFF_REFUSED_ENV = "VURN_HANDOFF_REFUSED";

/// What Claude Code gives: the session's environment file, its configuration
/// folder, and the mark of a team session.
inline constexpr const char* CLAUDE_ENV_FILE_ENV = "CLAUDE_ENV_FILE";
inline constexpr const char* CLAUDE_CONFIG_DIR_ENV = "CLAUDE_CONFIG_DIR";
inline constexpr const char* CLAUDE_TEAM_ENV = "CLAUDE_CODE_TEAM_NAME";

/// "export <name>=": how a line of the session's environment file that sets
/// `name` begins.
inline std::string export_prefix(const char* name) { return std::string("export ") + name + "="; }

}  // namespace vurn::common
