#pragma once
/// The `cleanup-session` handler.
#include "cli/commands.h"

namespace vurn {

/// Cleans up the session named by the argument, else by `VURN_SESSION_ID`.
/// Always 0: a clean-up never fails its caller.
int run_cleanup_session(const cli::CleanupSession& command);

}  // namespace vurn
