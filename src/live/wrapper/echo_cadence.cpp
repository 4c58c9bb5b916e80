/*
 * Turns the age of the idle sentinel into a fire, skip or wait decision, and builds the argument
 * vector of each echo-commune child. sentinel_age reads the file's creation or write time against
 * the system clock, and decide_fire is the pure rule over what was found, so fire_decision and
 * should_fire only gather the file's facts for it. echo_wait_pulse_secs turns the time still to
 * wait into the next pulse period.
 */
#include "live/wrapper/echo_cadence.h"

#include <system_error>

#include "util/file_time.h"

namespace vurn::live::wrapper {

namespace {
// Merges the lambdas' call operators into one visitor, so to_string covers every alternative in a
// single std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string to_string(const FireDecision& decision) {
  return std::visit(Overload{[](const Fire&) { return std::string("Fire"); },
                             [](const SkipNoSentinel&) { return std::string("SkipNoSentinel"); },
                             [](const SkipSentinelFresh& s) {
                               return "SkipSentinelFresh { remaining: " +
                                      std::to_string(s.remaining.count()) + "ns }";
                             }},
                    decision);
}

std::ostream& operator<<(std::ostream& os, const FireDecision& decision) {
  return os << to_string(decision);
}

std::optional<SentinelAge> sentinel_age(const std::filesystem::path& sentinel) {
  const auto born = util::creation_or_write_time(sentinel);
  // Unreadable times give nothing, which decide_fire then treats as due.
  if (!born) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // A stamp ahead of the clock counts as oldest, so it fires rather than waiting for an age it may
  // never reach.
  if (*born > now) return SentinelAge::max();
  const auto elapsed = now - *born;
  // A stamp so old that nanoseconds cannot hold its age is as old as any.
  if (elapsed > std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::hours(24 * 365 * 200))) {
    return SentinelAge::max();
  }
  return std::chrono::duration_cast<SentinelAge>(elapsed);
}

FireDecision decide_fire(bool sentinel_exists, std::optional<SentinelAge> age, SentinelAge window) {
  if (!sentinel_exists) return SkipNoSentinel{};
  // Example: window 900 s and age 300 s give SkipSentinelFresh with 600 s remaining; an age of
  // exactly 900 s fires, so a remaining time is always above zero.
  if (!age || *age >= window) return Fire{};
  return SkipSentinelFresh{window - *age};
}

FireDecision fire_decision(const std::filesystem::path& sentinel, SentinelAge window) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(sentinel, ec);
  // An error from exists counts as no sentinel, so a file that cannot be checked skips; the age is
  // read only when the file was found.
  return decide_fire(exists, exists ? sentinel_age(sentinel) : std::nullopt, window);
}

bool should_fire(const std::filesystem::path& sentinel, SentinelAge window) {
  return std::holds_alternative<Fire>(fire_decision(sentinel, window));
}

std::uint64_t echo_wait_pulse_secs(SentinelAge remaining) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  // A negative remaining time is clamped to the minimum instead of being cast to a huge unsigned
  // value.
  if (whole < 0) return MIN_ECHO_WAIT_SECS;
  const auto secs = static_cast<std::uint64_t>(whole);
  // Truncates to whole seconds, then clamps: 59.9 s gives 59 and becomes 60; 600.4 s gives 600.
  return secs < MIN_ECHO_WAIT_SECS ? MIN_ECHO_WAIT_SECS : secs;
}

std::vector<std::string> build_inner_argv(std::string_view session_id, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
  // The flags come before the three ids; a forced run that forwards gives _echo-commune --force
  // --forward-to-self <session> <self> <psyche>.
  std::vector<std::string> argv{"_echo-commune"};
  if (force) argv.emplace_back("--force");
  if (forward_to_self) argv.emplace_back("--forward-to-self");
  argv.emplace_back(session_id);
  argv.emplace_back(self_id);
  argv.emplace_back(psyche_id);
  return argv;
}

}  // namespace vurn::live::wrapper
