#pragma once
/// The wait of one `poll` loop iteration: its default cap and its deadline.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vurn {

/// Default of `--timeout`: the cap of each listener readiness wait.
inline constexpr std::uint64_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

/// The instant a loop iteration waits until: now plus `base_wait_ms`, or the
/// start of the UNIX second `next_pulse_epoch` when that comes sooner (an
/// epoch whose second has begun means now). Saturates instead of
/// overflowing.
std::chrono::steady_clock::time_point compute_loop_deadline(
    std::uint64_t base_wait_ms, std::optional<std::int64_t> next_pulse_epoch);

}  // namespace vurn
