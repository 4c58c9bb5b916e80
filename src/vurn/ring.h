#pragma once
/// `ring` (alias `ask`): send a message and wait for the answer on the
/// sender's own perch.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn {

/// How long `ring` waits for the answer: a little under the two minutes a
/// Claude Code shell command may run by default.
inline constexpr std::chrono::seconds RING_REPLY_WAIT{110};

/// `ring <target> [from]` with the body read from standard input; returns
/// the exit status.
CommandResult run_ring(const cli::Ring& args);

/// Listens on perch `from`, delivers `body` to `target` with `from` as its
/// sender, and waits up to `wait` for the first frame that reaches `from`.
/// Returns that delivery's event line (without a line feed), or a one-line
/// error: the listener cannot be built, a frame cannot be read, no answer
/// came in time or a stop request arrived (these two say whether the message
/// reached the target's listener or waits in its spool). The listener is
/// released on every way out. Rows waiting in `from`'s spool are left for
/// its next `poll`. The ids and the body are not checked here (`run_ring`
/// does that). With `show`, the answer's line is handed to it before the
/// answer's connection is let go; when `show` fails, the answer goes into
/// `from`'s spool instead.
std::expected<std::string, std::string> ring_and_wait(
    std::string_view target, std::string_view from, std::string_view body,
    std::chrono::milliseconds wait, const std::function<bool(const std::string&)>& show = {});

}  // namespace vurn
