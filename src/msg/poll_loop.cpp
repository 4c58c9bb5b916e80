#include "msg/poll_loop.h"

#include <algorithm>
#include <limits>

#include "util/clock.h"

namespace vurn {
namespace {

using Clock = std::chrono::steady_clock;

// `now` plus `ms`, or the clock's last instant when that would overflow.
Clock::time_point add_ms(Clock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

Clock::time_point compute_loop_deadline(std::uint64_t base_wait_ms,
                                        std::optional<std::int64_t> next_pulse_epoch) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point base = add_ms(now, base_wait_ms);
  if (!next_pulse_epoch) return base;
  const std::int64_t now_epoch = util::now_secs();
  // Compared first so that a far-past epoch cannot overflow the difference.
  const std::int64_t secs = *next_pulse_epoch <= now_epoch ? 0 : *next_pulse_epoch - now_epoch;
  constexpr std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max() / 1000;
  const Clock::time_point pulse =
      add_ms(now, std::min(static_cast<std::uint64_t>(secs), max_secs) * 1000);
  return pulse < base ? pulse : base;
}

}  // namespace vurn
