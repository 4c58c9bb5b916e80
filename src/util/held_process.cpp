#include "util/held_process.h"

namespace vurn::util {

std::vector<StopOutcome> stop_then_kill(std::span<const HeldProcess> processes,
                                        std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  std::vector<StopOutcome> out(processes.size(), StopOutcome::running);
  std::vector<bool> asked(processes.size(), false);
  for (std::size_t i = 0; i < processes.size(); ++i) asked[i] = processes[i].request_stop();
  const auto deadline = Clock::now() + grace;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (!asked[i]) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (processes[i].wait_ended(std::max(left, std::chrono::milliseconds::zero())))
      out[i] = StopOutcome::stopped;
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (out[i] != StopOutcome::running) continue;
    processes[i].kill();
    // A process ended hard is gone at once; the wait only covers the
    // system's own bookkeeping on a busy machine.
    if (processes[i].wait_ended(std::chrono::seconds(5))) out[i] = StopOutcome::killed;
  }
  return out;
}

}  // namespace vurn::util
