#pragma once
/// The live agents as a person sees them: `live list`, `live list-psyches`,
/// and `live stop`, which ends an agent's wrapper and perches the safe way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn::live {

/// One aligned line per perch in state `live`, sorted by id, under a header:
/// ID, ONLINE, PSYCHE (online, offline or none), WRAPPER (the running
/// wrapper's pid or "-"), PID, SESSION, STARTED. Nothing when there is none.
std::optional<std::string> live_agents_table();

/// One aligned line per perch in state `psyche`, sorted by id: ID, SELF,
/// ONLINE, WRAPPER, PID, STARTED. Nothing when there is none.
std::optional<std::string> psyche_table();

/// What `stop_live_agent` did: one line per step taken, and whether
/// anything of the agent is still in service.
struct LiveStop {
  std::vector<std::string> lines;
  bool failed = false;
};

/// Stops live agent `self_id`, each process through its own clean-up first
/// (a stop request, then ended hard after a grace): its wrapper process,
/// only while the pid file names its wrapper (the pid file goes once no
/// wrapper runs); then its Psyche perch as `vurn stop` stops it (the inner
/// poll among its listeners); then what else the wrapper had started; then
/// the Self perch.
LiveStop stop_live_agent(std::string_view self_id);

/// The ids of the perches in state `live`, sorted.
std::vector<std::string> live_agent_ids();

/// Something of live agent `self_id` is there to stop: its perch, its
/// Psyche's perch or its wrapper's pid file.
bool live_agent_exists(std::string_view self_id);

}  // namespace vurn::live
