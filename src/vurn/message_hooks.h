#pragma once
/// The handlers of the Claude Code hooks that hand spooled messages to a
/// session that is not streaming `poll` (PreToolUse and UserPromptSubmit;
/// their work is in src/hooks), and of the two subagent hooks. Every hook
/// reads one JSON object on standard input, exits 0 and never blocks or
/// denies anything, whatever goes wrong.
#include "hooks/message_hook.h"

namespace vurn {

/// Handlers: read standard input, print what there is to print, return 0.
int run_message_hook(hooks::MessageHookEvent event);
int run_subagent_hook();

}  // namespace vurn
