#pragma once
/// The `live pick-spec` handler, apart from the JSON of the spec itself so
/// that the dispatch does not read the JSON header.
#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn::live {

/// `live pick-spec [--resolve NAME]`: the spec as one compact JSON line.
CommandResult run_live_pick_spec(const cli::live::PickSpec& command);

}  // namespace vurn::live
