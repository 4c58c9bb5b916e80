#pragma once
/// Another process held by a handle of its own (a process descriptor on
/// Linux, a process handle on Windows), so that waiting for it, asking it to
/// stop and ending it reach that process and never a later one given the
/// same id.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vurn::util {

class HeldProcess {
 public:
  /// Holds process `pid`; nothing when no such process runs or this process
  /// may not act on it.
  static std::optional<HeldProcess> open(std::uint32_t pid);

  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  std::uint32_t pid() const { return pid_; }
  /// Waits at most `limit` for the process to end; true once it has (one
  /// that ended and was not yet reaped by its parent has ended).
  bool wait_ended(std::chrono::milliseconds limit) const;
  /// Asks the process to stop the way `catch_stop_requests` (util/stop_signal)
  /// listens: SIGTERM on POSIX; on Windows the process's stop event. False
  /// when it cannot be asked (on Windows: it does not listen for that).
  bool request_stop() const;
  /// Ends the process at once.
  void kill() const;

 private:
  HeldProcess(std::uint32_t pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  std::uint32_t pid_ = 0;
  std::intptr_t handle_ = -1;
};

/// How `stop_then_kill` left a process.
enum class StopOutcome {
  stopped,  ///< it ended by itself after the request
  killed,   ///< it had to be ended hard
  running,  ///< it still runs
};

/// Ends `processes` through their own clean-up: asks each to stop, gives
/// them `grace` together to end, then ends the rest hard and waits a moment
/// more. One outcome per process, in order.
std::vector<StopOutcome> stop_then_kill(std::span<const HeldProcess> processes,
                                        std::chrono::milliseconds grace);

}  // namespace vurn::util
