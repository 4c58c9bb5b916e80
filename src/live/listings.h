#pragma once
/// The live agents as a person sees them: `live list`, `live list-psyches`,
/// and `live stop`, which ends an agent's wrapper and perches the safe way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn::live {

/// One aligned line per perch in state `live`, sorted by id, under a header:
/// ID, ONLINE, PSYCHE (online, offline or none), WRAPPER (the running
/// wrapper's pid or "-"), PID, SESSION, STARTED. Nothing when there is none.
std::optional<std::string> live_agents_table();

/// One aligned line per perch in state `psyche`, sorted by id: ID, SELF,
/// ONLINE, WRAPPER, PID, STARTED. Nothing when there is none.
std::optional<std::string> psyche_table();

/// Stops live agent `self_id`: its Psyche perch (listener ended only while
/// it runs vurn, registry row removed, soft stop; the wrapper's loop ends
/// with the Psyche's `ready` file), then its wrapper process under the same
/// check (the pid file goes once no wrapper runs), then the Self perch.
/// One line per step taken.
std::vector<std::string> stop_live_agent(std::string_view self_id);

CommandResult run_live_list(const cli::live::List& command);
CommandResult run_live_list_psyches(const cli::live::ListPsyches& command);
CommandResult run_live_stop(const cli::live::Stop& command);

}  // namespace vurn::live
