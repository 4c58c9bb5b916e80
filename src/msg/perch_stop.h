#pragma once
/// Stopping one perch: its own listener ended after the listener check, its
/// registry row removed, the perch soft-stopped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {

/// What stopping one perch did.
struct StopReport {
  std::string id;
  /// Listener processes that were ended.
  std::vector<std::uint32_t> ended;
  /// Recorded processes left running, each with the reason.
  std::vector<std::string> left;
};

/// Stops perch `id` (an id already checked to name a perch directory): ends
/// its listener when `common::end_perch_listener` finds it (record and
/// registry row agree on a running vurn `poll` for this id that is not this
/// process) and reports any other recorded process as left running; removes
/// its registry row; then soft-stops the perch.
StopReport stop_perch(std::string_view id);

/// One line telling what `stop_perch` did.
std::string describe_stop(const StopReport& report);

}  // namespace vurn
