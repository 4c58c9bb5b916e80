/*
 * Translates between steady-clock instants and UNIX seconds through the present reading of both
 * clocks, truncating to whole seconds, so an instant can be carried into another process.
 */
#include "live/wrapper/handoff_clock.h"

#include "util/clock.h"

namespace vurn::live::wrapper {

std::int64_t instant_to_epoch(Instant t) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t);
  return util::now_secs() - static_cast<std::int64_t>(elapsed.count());
}

Instant epoch_to_instant(std::int64_t epoch) {
  const Instant now = std::chrono::steady_clock::now();
  std::int64_t back = 0;
  // An epoch at or after now, or one whose distance from now overflows, maps to now.
  if (__builtin_sub_overflow(util::now_secs(), epoch, &back) || back <= 0) return now;
  // The monotonic clock starts near boot: it cannot stand before its own zero.
  const auto since_zero = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  if (back > since_zero.count()) return now;
  return now - std::chrono::seconds(back);
}

}  // namespace vurn::live::wrapper
