#include "vurn/hook_idle.h"

#include "hooks/hook_input.h"
#include "hooks/idle_sentinel.h"
#include "store/read_caps.h"

namespace vurn {

int run_hook_idle() {
  // The input names a session in a few hundred bytes; more than the cap is
  // no input of this hook.
  if (const auto input = hooks::read_hook_input_within(common::IDLE_HOOK_INPUT_CAP)) {
    hooks::idle_hook(*input);
  }
  return 0;
}

}  // namespace vurn
