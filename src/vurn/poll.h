#pragma once
/// The receiving end of a perch: the `poll` command, which owns the perch's
/// listener and prints every delivery as one line, and `setup`, which puts a
/// perch in service without listening.
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "poll/spooled_rows.h"
#include "store/types.h"
#include "vurn/command_result.h"

namespace vurn {

/// `poll <id> [mode]`; returns the exit status.
CommandResult run_poll(const cli::Poll& args);

/// `setup <id> [mode]`; returns the exit status.
CommandResult run_setup(const cli::Setup& args);

/// The session id a new record of perch `id` gets: `given` when present and
/// not empty, else `VURN_SESSION_ID` when it holds a Claude Code session id
/// (8-4-4-4-12), else the non-empty session id of the perch's current record
/// (a perch polled again stays with its session), else a fresh UUID.
std::string session_id_for(std::string_view id, const std::optional<std::string>& given);

}  // namespace vurn
