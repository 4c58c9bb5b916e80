#pragma once
/// Carries the wrapper's last fresh start across a hand-off: the monotonic
/// clock does not survive the process, UNIX seconds do.
#include <chrono>
#include <cstdint>

namespace vurn::live::wrapper {

using Instant = std::chrono::steady_clock::time_point;

/// UNIX seconds of a monotonic instant: now in UNIX seconds (0 before 1970)
/// less the whole seconds elapsed since `t`.
std::int64_t instant_to_epoch(Instant t);

/// The monotonic instant of UNIX seconds `epoch`; now for an epoch that is
/// now or later, and now when the clock cannot go back that far.
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace vurn::live::wrapper
