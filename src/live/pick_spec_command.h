#pragma once
/// The `live pick-spec` handler, kept apart from the code that builds the
/// picker's JSON so that the dispatch does not include the JSON header.
#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn::live {

/// `live pick-spec [--resolve NAME]`: prints what the agent picker offers
/// (or the answer for NAME) as one compact JSON line.
CommandResult run_live_pick_spec(const cli::live::PickSpec& command);

}  // namespace vurn::live
