#pragma once
/// The handler of the idle hook (Notification, idle_prompt; its work is in
/// src/hooks/idle_sentinel). It prints nothing and exits 0 whatever happens.
namespace vurn {

/// Reads the hook input on standard input and hands it to `hooks::idle_hook`;
/// returns 0.
int run_hook_idle();

}  // namespace vurn
