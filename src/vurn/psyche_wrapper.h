#pragma once
/// `_psyche-wrapper <self_id> <period> <gen> <session_name>`: the hidden
/// command the live start (and a hand-off) runs to keep a Psyche session
/// beside its Self.
#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn {

/// Checks the Self id, then runs the wrapper until its loop ends or a
/// successor takes over; both end with status 0.
CommandResult run_psyche_wrapper(const cli::PsycheWrapper& command);

}  // namespace vurn
