/*
 * Entry points for two session hooks: each passes standard input, either as a reader or as text
 * already read, to src/hooks and then returns 0.
 */
#include "vurn/session_hooks.h"

#include "hooks/hook_input.h"
#include "hooks/session_resume.h"
#include "hooks/session_start.h"

namespace vurn {

int run_plugin_session_start() {
  hooks::run_session_start(hooks::read_hook_input);
  return 0;
}

int run_session_resume() {
  hooks::run_with_input(hooks::read_hook_input());
  return 0;
}

}  // namespace vurn
