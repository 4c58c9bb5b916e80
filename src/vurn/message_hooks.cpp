#include "vurn/message_hooks.h"

#include <cstdio>
#include <string_view>

#include "hooks/hook_input.h"
#include "util/fs.h"
#include "util/stop_signal.h"

namespace vurn {

int run_message_hook(hooks::MessageHookEvent event) {
  // Between taking the rows and writing them out (or putting them back) the
  // process must not die: a reader that went away makes the write fail
  // instead of raising SIGPIPE, and a stop request cuts a blocked read or
  // write short instead of ending the process.
  util::catch_stop_requests();
  hooks::answer_message_hook(event, hooks::read_hook_input(), [](std::string_view text) {
    return util::write_stream(stdout, text);
  });
  return 0;
}

int run_subagent_hook() {
  // No rule asks the subagent hooks for more than reading their input: a
  // subagent shares its session's perch, so there is nothing to set up or end.
  (void)hooks::is_hook_input(hooks::read_hook_input());
  return 0;
}

}  // namespace vurn
