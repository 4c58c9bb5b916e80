#pragma once
/// The work of the Claude Code hooks that hand spooled messages to a session
/// that is not streaming `poll` (PreToolUse and UserPromptSubmit). A hook
/// never blocks or denies anything, whatever goes wrong.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::hooks {

/// The hook event a message hook answers for.
enum class MessageHookEvent { PreToolUse, UserPromptSubmit };

/// "PreToolUse" or "UserPromptSubmit".
std::string_view hook_event_name(MessageHookEvent event);

/// The context handed to the session for drained spool texts: "<vurn_messages>",
/// then one event line per text in the order given, each on its own line, then
/// "</vurn_messages>".
std::string vurn_messages_block(const std::vector<std::string>& drained);

/// Where a message hook's answer goes: true once the whole text was written
/// and flushed.
using HookWriter = std::function<bool(std::string_view)>;

/// The whole work of a message hook on one input text: finds the session's
/// perch and, when its spool has messages waiting, takes them all and hands
/// the hook JSON line (ending in a line feed) to `write`. They stay delivered
/// only when `write` succeeds; otherwise they go back to waiting and the flag
/// is raised again, so the next hook shows them. Writes nothing when nothing
/// is waiting, the input is not a JSON object, it names a subagent
/// (`agent_id`: the messages wait for the main agent's next hook), no perch
/// belongs to the session, or the spool cannot be read. Never throws.
void answer_message_hook(MessageHookEvent event, std::string_view input, const HookWriter& write);

/// `answer_message_hook` with a writer that always succeeds: the line it
/// was given, or the empty text.
[[nodiscard]] std::string message_hook_output(MessageHookEvent event, std::string_view input);

/// True when `input` is one JSON object (other fields are not looked at).
[[nodiscard]] bool is_hook_input(std::string_view input);

}  // namespace vurn::hooks
