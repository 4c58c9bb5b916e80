#pragma once
/// The handlers of the session hooks `plugin-session-start` and
/// `session-resume` (their work is in src/hooks). Both read standard input
/// to its end and return 0.
namespace vurn {

/// `plugin-session-start`: Claude Code's SessionStart hook.
int run_plugin_session_start();

/// `session-resume`: the session-resume text for the hook input on standard
/// input.
int run_session_resume();

}  // namespace vurn
