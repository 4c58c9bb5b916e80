#include "vurn/session_hooks.h"

#include "hooks/session_resume.h"
#include "hooks/session_start.h"
#include "vurn/message_hooks.h"

namespace vurn {

int run_plugin_session_start() {
  hooks::run_session_start(read_hook_input);
  return 0;
}

int run_session_resume() {
  hooks::run_with_input(read_hook_input());
  return 0;
}

}  // namespace vurn
