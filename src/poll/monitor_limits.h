#pragma once
/// What Claude Code's Monitor tool passes on to the model of a command's
/// standard output, the road of a stream `poll` that `/vorq:listen` starts.
///
/// Measured with the pinned CLI (2.1.328) and a scripted model that arms the
/// Monitor with a command printing lines of chosen lengths at chosen
/// moments, counting what the model's requests then held (the real-CLI test
/// `RealClaudeMonitor` holds each figure, so a later CLI that moves one
/// fails it):
/// - every line is cut past `MONITOR_LINE_LIMIT` UTF-16 units ("é" counts
///   one, not two bytes), the rest replaced by "...(truncated)": 500 units
///   came whole, 501 did not;
/// - lines written less than `MONITOR_BATCH_WINDOW` apart reach the model as
///   one notification (200 ms apart: 9 pairs of 10 joined; 250 ms: none);
/// - a notification's text (its lines joined by line feeds) is cut past
///   `MONITOR_EVENT_LIMIT` units: ten lines of 299 came whole (2 999 units),
///   ten of 300 did not;
/// - notifications are let through as from a bucket of `MONITOR_BURST` that
///   gains one every `MONITOR_REFILL`: at one notification a second the 21st
///   was the first suppressed, at one every 1.5 s none of 40 was, at four a
///   second the 13th was; suppressed ones are replaced by "[N events
///   suppressed — output rate too high. ...]", and every line in them is
///   lost to the model;
/// - a watch whose notifications stay suppressed for `MONITOR_STOP_AFTER`
///   is stopped ("[Monitor stopped — too much output (N events suppressed
///   over 30s). ...]").
#include <chrono>
#include <cstddef>

namespace vurn {

inline constexpr std::size_t MONITOR_LINE_LIMIT = 500;
inline constexpr std::size_t MONITOR_EVENT_LIMIT = 3000;
inline constexpr std::chrono::milliseconds MONITOR_BATCH_WINDOW{250};
inline constexpr std::size_t MONITOR_BURST = 11;
inline constexpr std::chrono::milliseconds MONITOR_REFILL{2000};
inline constexpr std::chrono::seconds MONITOR_STOP_AFTER{30};

}  // namespace vurn
