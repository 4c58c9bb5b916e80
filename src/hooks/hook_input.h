#pragma once
/// The two lenient records the session hooks read from Claude Code's hook
/// input: the session that starts, and why it starts.
#include <optional>
#include <string>
#include <string_view>

namespace vurn::hooks {

/// The session id of a hook input; an empty text reads as absent.
struct SessionInput {
  std::optional<std::string> session_id;
  bool operator==(const SessionInput&) const = default;
};

/// Why the session starts, and whether it is an agent-mode session.
struct SourceInput {
  std::optional<std::string> source;
  /// Present in agent-mode sessions, whatever its text (the empty one too).
  std::optional<std::string> agent_type;
  bool operator==(const SourceInput&) const = default;
};

/// One JSON object whose `session_id` is a text or null; other keys are
/// ignored. Nothing (unusable) for anything else, a `session_id` given
/// twice, or JSON nested deeper than outside JSON may be.
std::optional<SessionInput> parse_session_input(std::string_view input);

/// The same rules for `source` and `agent_type`.
std::optional<SourceInput> parse_source_input(std::string_view input);

}  // namespace vurn::hooks
