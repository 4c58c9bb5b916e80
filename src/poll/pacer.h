#pragma once
/// The pace of a stream `poll`: which line may be printed when, so that
/// every line reaches the model whole through Claude Code's Monitor (see
/// `monitor_limits.h`), with a margin under each of its limits.
///
/// Lines go out in batches: the lines printed within `PACED_JOIN_SPAN` of a
/// batch's first line are one notification, together at most
/// `PACED_BATCH_LIMIT` units. The next batch begins `PACED_BATCH_GAP` after
/// the last line of the one before, and only while the bucket of the
/// Monitor's allowance, modelled smaller and slower than measured, holds a
/// notification. A line printed outside its batch's span counts as a batch
/// of its own, so the model follows what was printed, whenever it was.
///
/// The pacer is plain arithmetic on the instants it is given: the poll
/// passes the steady clock, tests a clock of their own.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vurn {

/// The longest line the stream prints; a longer one is left to the hooks.
inline constexpr std::size_t PACED_LINE_LIMIT = 480;
/// The most units of one batch, line feeds between its lines included.
inline constexpr std::size_t PACED_BATCH_LIMIT = 2900;
/// Lines printed this soon after a batch's first line belong to it.
inline constexpr std::chrono::milliseconds PACED_JOIN_SPAN{50};
/// The quiet between two batches: four times the Monitor's batch window.
inline constexpr std::chrono::milliseconds PACED_BATCH_GAP{1000};
/// The allowance the pacer assumes: batches at once, and time per batch more.
inline constexpr std::size_t PACED_BURST = 8;
inline constexpr std::chrono::milliseconds PACED_REFILL{2500};

/// The length of a line as the Monitor counts it (UTF-16 units).
std::size_t monitor_units(std::string_view line);

class StreamPacer {
 public:
  using Clock = std::chrono::steady_clock;

  /// A pacer whose allowance is full at `start`.
  explicit StreamPacer(Clock::time_point start);

  /// Whether a line of `units` may be printed at `now`: it joins the batch
  /// under way, or a new batch may begin.
  bool may_print(std::size_t units, Clock::time_point now) const;
  /// Counts a line of `units` judged at `judged` and written by `written`
  /// (a claim between the two may have waited on a lock). It belongs to the
  /// batch it was judged in, and the quiet before the next batch counts
  /// from the write. Written past its batch's span, it may have reached the
  /// Monitor as a notification of its own, so it costs one more from the
  /// allowance.
  void printed(std::size_t units, Clock::time_point judged, Clock::time_point written);
  /// A line judged and written at `now`.
  void printed(std::size_t units, Clock::time_point now) { printed(units, now, now); }
  /// The first instant from `now` on at which the stream has been quiet for
  /// a gap and its allowance is full again: what a fresh pacer (a new
  /// poll on the same output) takes for granted.
  Clock::time_point rested_at(Clock::time_point now) const;
  /// The first instant from `now` on at which a line of `PACED_LINE_LIMIT`
  /// units may be printed.
  Clock::time_point opens_at(Clock::time_point now) const;
  /// While the batch under way still takes a line of `PACED_LINE_LIMIT`
  /// units, the end of its span; nothing otherwise.
  std::optional<Clock::time_point> joinable_until(Clock::time_point now) const;

 private:
  bool joins(std::size_t units, Clock::time_point now) const;
  bool may_begin(Clock::time_point now) const;
  /// The allowance at `now`, in batches (it may be below zero after lines
  /// printed late).
  double allowance(Clock::time_point now) const;

  double allowance_;
  Clock::time_point counted_at_;
  std::optional<Clock::time_point> batch_start_;
  Clock::time_point last_line_{};
  std::size_t batch_units_ = 0;
};

}  // namespace vurn
