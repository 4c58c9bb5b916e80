#pragma once
/// Stopping one perch: every listener of it ended through its release path
/// (a stop request, then hard after a grace), its registry row removed, the
/// perch soft-stopped, and a check that it is out of service.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

/// How long a listener asked to stop is given to release its perch (its
/// frames are kept and the rest refused, so their senders spool them) before
/// it is ended hard.
inline constexpr std::chrono::milliseconds LISTENER_STOP_GRACE{5000};

/// What stopping one perch did.
struct StopReport {
  std::string id;
  /// Listener processes that ended after a stop request.
  std::vector<std::uint32_t> ended;
  /// Listener processes that had to be ended hard.
  std::vector<std::uint32_t> killed;
  /// Recorded processes left running, each with the reason.
  std::vector<std::string> left;
  /// Why the perch is still in service (a listener that still runs, a
  /// `ready` file that cannot be removed); nothing when it is out of service.
  std::optional<std::string> failure;
};

/// Ends the listener processes `pids` (each checked again, once held, to be
/// a `poll` of perch `id` and not this process): asks them all to stop,
/// gives them `grace`, then ends the rest hard. Fills `ended`, `killed` and,
/// for one that still runs, `failure`.
void end_listeners(std::string_view id, std::span<const std::uint32_t> pids,
                   std::chrono::milliseconds grace, StopReport& report);

/// Ends every `poll` of perch `id` (`common::polls_of`, and the recorded
/// listener) as `end_listeners` does, and reports a recorded process that is
/// not a listener of the perch as left running. Touches no file.
StopReport end_perch_listeners(std::string_view id,
                               std::chrono::milliseconds grace = LISTENER_STOP_GRACE);

/// Stops perch `id` (an id already checked to name a perch directory): ends
/// its listeners as `end_perch_listeners` does; removes the registry
/// row unless it names a listener that still runs; soft-stops the perch;
/// then checks that the perch is out of service.
StopReport stop_perch(std::string_view id, std::chrono::milliseconds grace = LISTENER_STOP_GRACE);

/// One line telling what `stop_perch` did: "stopped <id>" with what was
/// ended and left, or "could not stop <id>: <why>" (with the same details).
std::string describe_stop(const StopReport& report);

}  // namespace vurn
