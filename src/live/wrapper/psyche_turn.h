#pragma once
/// One run of the coding agent for the Psyche: the argument vectors of a
/// fresh start and of a resumed turn, the tool rule and the standing
/// instructions a fresh session gets, and the run itself with its time limit,
/// read as one JSON result object.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/watched_child.h"
#include "util/command_line.h"

namespace vurn::live::wrapper {

/// How long one Psyche turn may take before the child is ended and the turn
/// counts as unanswered.
inline constexpr std::chrono::seconds PSYCHE_TURN_TIMEOUT{600};

/// The command with which a Psyche saves its context, as it is to type it:
/// the program's own path with forward slashes, in single quotes when it
/// holds anything but letters, digits and "/._-:+@%,=" ("'" written
/// "'\''"), then " live context-save". No variable: Claude Code neither
/// matches nor allows a command that holds one.
std::string context_save_command(const std::filesystem::path& exe);

/// The tool rule that lets a Psyche run that command and nothing else:
/// "Bash(" + the command + ":*)".
std::string allowed_tools_rule(std::string_view save_command);

/// "-p", "--output-format", "json", "--allowed-tools", the rule.
std::vector<std::string> init_session_argv(std::string_view rule);
/// "-p", "--resume", the session id, "--output-format", "json",
/// "--allowed-tools", the rule.
std::vector<std::string> resume_session_argv(std::string_view session_uuid, std::string_view rule);

/// What a fresh Psyche session is told first: what it is for, how it marks
/// replies and notifications, how it saves its context (with
/// `save_command`), and that passive context blocks are information only.
std::string standing_instructions(std::string_view self_id, std::string_view psyche_id,
                                  std::string_view save_command);

/// The first prompt of a fresh session: the standing instructions, then the
/// stored context (when there is one) between `<stored_context>` tags.
std::string init_prompt(std::string_view self_id, std::string_view psyche_id,
                        std::string_view save_command,
                        const std::optional<std::string>& stored_context);

/// A successful result object of the coding agent.
struct AgentReply {
  std::string result;
  std::string session_id;
};

/// The one JSON object a run printed: an object of type "result" with
/// `is_error` false and a text `result`. Nothing for anything else: empty
/// or cut-short output, text that is not JSON, an error result.
std::optional<AgentReply> parse_agent_reply(std::string_view stdout_text);

/// How one run went.
struct AgentRun {
  std::optional<AgentReply> reply;
  /// Why there is no reply, for the log (empty with a reply).
  std::string failure;
  std::int32_t exit_code = -1;
  bool timed_out = false;
  /// Ended early because the watch asked for it.
  bool stopped = false;
  /// From the start of the child to its end.
  std::chrono::milliseconds child_time{0};
};

/// Runs `binary` (looked up on the program search path) with `args` in `cwd`
/// (empty: the caller's), writes `input` to its standard input and closes
/// it, and reads its result within `limit`; past it the child is ended. `env`
/// is the child's whole environment (empty: the caller's). `watch` may end
/// it early and hears how long it has run.
AgentRun run_agent(const std::filesystem::path& binary, const std::vector<std::string>& args,
                   std::string_view input, const util::EnvList& env,
                   const std::filesystem::path& cwd, std::chrono::milliseconds limit,
                   const ChildWatch& watch = {});

}  // namespace vurn::live::wrapper
