#pragma once
/// The hidden `_echo-commune` command: checks its ids, runs the echo-commune
/// run with the real deliveries behind the fault barrier, and prints one
/// report line.
#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn {

/// Exit 0 when the run went through (also when there was no transcript to
/// summarise or nothing new in it); an error when an id fails its check
/// (before anything is read or started), the data home cannot be had, or
/// the summariser failed, hung past its limit or printed no reply.
CommandResult run_echo_commune(const cli::EchoCommune& command);

}  // namespace vurn
