#pragma once
/// The agent id a live command acts on: the one given on its command line
/// (checked as an agent id) or, when none is given, the calling session's
/// own perch.
#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"

namespace vurn::live {

/// A given id must pass `checked_agent_id`. An absent id is the calling
/// session's own perch (by `VURN_SESSION_ID` when set, else by the session's
/// Claude Code process); the error then is `no_own_perch`.
[[nodiscard]] Result<std::string> resolve_self_id(const std::optional<std::string>& given);

/// The agent-id check of a given id, and the perch-id check after it (where
/// file names follow Windows' rules, a device name is refused with the
/// messaging commands' "invalid perch id" line).
[[nodiscard]] Result<std::string> checked_agent_id(std::string_view id);

/// The agent-id check of the Self id of an agent to start, and the perch-id
/// check of its Psyche perch `<id>-psyche`, so that every perch of the agent
/// can be named (any agent id of up to 64 bytes passes).
[[nodiscard]] Result<std::string> checked_self_id(std::string_view id);

}  // namespace vurn::live
