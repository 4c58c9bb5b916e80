#pragma once
/// What the hooks read from Claude Code: the hook input on standard input,
/// and the two lenient records the session hooks take from it (the session
/// that starts, and why it starts).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::hooks {

/// Standard input to its end. Claude Code writes the whole object and closes
/// the pipe; reading it all also spares the writer a broken pipe.
[[nodiscard]] std::string read_hook_input();

/// Standard input when it holds at most `cap` bytes; nothing past that, and
/// the rest is read away unkept, so the writer never meets a closed pipe.
[[nodiscard]] std::optional<std::string> read_hook_input_within(std::size_t cap);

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
[[nodiscard]] std::optional<SessionInput> parse_session_input(std::string_view input);

/// The same rules for `source` and `agent_type`.
[[nodiscard]] std::optional<SourceInput> parse_source_input(std::string_view input);

}  // namespace vurn::hooks
