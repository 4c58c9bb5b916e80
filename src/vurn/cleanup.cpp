/*
 * Runs the session clean-up, discards its result, and always returns 0.
 */
#include "vurn/cleanup.h"

#include "hooks/session_cleanup.h"

namespace vurn {

int run_cleanup_session(const cli::CleanupSession& command) {
  (void)hooks::cleanup_session(command.session_id);
  return 0;
}

}  // namespace vurn
