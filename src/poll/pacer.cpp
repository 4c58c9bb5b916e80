/*
 * Paces a stream as plain arithmetic on the instants it is given. A fractional allowance of
 * batches refills at one per `PACED_REFILL`, up to `PACED_BURST`. Alongside it the pacer tracks
 * the current batch's start, its units and its last write. `may_print` asks whether a line joins
 * the batch or a new batch may begin, and `printed` charges the allowance. `opens_at` and
 * `rested_at` project when either becomes true.
 */
#include "poll/pacer.h"

#include <algorithm>

#include "util/utf8.h"

namespace vurn {
namespace {

using Clock = StreamPacer::Clock;

// Fractional: 1250 ms gives 0.5 of a batch.
double refills_in(Clock::duration d) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(PACED_REFILL);
}

}  // namespace

std::size_t monitor_units(std::string_view line) { return util::utf16_length(line); }

StreamPacer::StreamPacer(Clock::time_point start)
    : allowance_(static_cast<double>(PACED_BURST)), counted_at_(start) {}

double StreamPacer::allowance(Clock::time_point now) const {
  // An instant before `counted_at_` gains nothing. Example: allowance_ 6, 5 s later gains 2,
  // capped at 8.
  const double gained = now > counted_at_ ? refills_in(now - counted_at_) : 0.0;
  return std::min(static_cast<double>(PACED_BURST), allowance_ + gained);
}

bool StreamPacer::joins(std::size_t units, Clock::time_point now) const {
  // The 1 is the line feed: a batch of 2000 units takes a 480-unit line, since 2000+1+480=2481 ≤
  // 2900.
  return batch_start_ && now <= *batch_start_ + PACED_JOIN_SPAN &&
         batch_units_ + 1 + units <= PACED_BATCH_LIMIT;
}

bool StreamPacer::may_begin(Clock::time_point now) const {
  if (batch_start_ && now < last_line_ + PACED_BATCH_GAP) return false;
  return allowance(now) >= 1.0;
}

bool StreamPacer::may_print(std::size_t units, Clock::time_point now) const {
  return joins(units, now) || may_begin(now);
}

void StreamPacer::printed(std::size_t units, Clock::time_point judged, Clock::time_point written) {
  written = std::max(written, judged);
  if (joins(units, judged)) {
    batch_units_ += 1 + units;
    // A late write is charged from its own instant, so its gain is counted up to then.
    if (written > *batch_start_ + PACED_JOIN_SPAN) {
      allowance_ = allowance(written) - 1.0;
      counted_at_ = std::max(counted_at_, written);
    }
    last_line_ = std::max(last_line_, written);
    return;
  }
  // A new batch, also when it was not due: the Monitor saw it all the same.
  allowance_ = allowance(judged) - 1.0;
  counted_at_ = std::max(counted_at_, judged);
  batch_start_ = judged;
  batch_units_ = units;
  last_line_ = written;
}

Clock::time_point StreamPacer::rested_at(Clock::time_point now) const {
  Clock::time_point at = now;
  if (batch_start_) at = std::max(at, last_line_ + PACED_BATCH_GAP);
  const double missing = static_cast<double>(PACED_BURST) - allowance(now);
  if (missing > 0) {
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(PACED_REFILL) * missing);
    at = std::max(at, now + wait + Clock::duration(1));
  }
  return at;
}

Clock::time_point StreamPacer::opens_at(Clock::time_point now) const {
  if (may_print(PACED_LINE_LIMIT, now)) return now;
  Clock::time_point at = now;
  if (batch_start_) at = std::max(at, last_line_ + PACED_BATCH_GAP);
  // Needs only one whole batch, where `rested_at` needs the full burst: allowance 0.4 leaves 0.6,
  // a 1500 ms wait.
  const double missing = 1.0 - allowance(now);
  if (missing > 0) {
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(PACED_REFILL) * missing);
    // Rounded up, so the allowance is whole by then.
    at = std::max(at, now + wait + Clock::duration(1));
  }
  return at;
}

std::optional<Clock::time_point> StreamPacer::joinable_until(Clock::time_point now) const {
  // The longest printable line is the worst case, so a frame of any length that passes may join.
  if (!joins(PACED_LINE_LIMIT, now)) return std::nullopt;
  return *batch_start_ + PACED_JOIN_SPAN;
}

}  // namespace vurn
