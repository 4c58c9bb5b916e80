#include "msg/poll_wait.h"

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
  // Counted to the millisecond the pulse's second begins: a count of whole
  // seconds could end the wait anywhere inside that second.
  const std::int64_t now_ms = util::now_nanos() / 1'000'000;
  // Compared first so that neither a far-past nor a far-future epoch can
  // overflow the difference.
  if (*next_pulse_epoch <= now_ms / 1000) return now < base ? now : base;
  if (*next_pulse_epoch > std::numeric_limits<std::int64_t>::max() / 1000) return base;
  const Clock::time_point pulse =
      add_ms(now, static_cast<std::uint64_t>(*next_pulse_epoch * 1000 - now_ms));
  return pulse < base ? pulse : base;
}

}  // namespace vurn
