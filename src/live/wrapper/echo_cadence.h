#pragma once
/// The echo-commune cadence, when the Psyche wrapper starts a run on its
/// own: the idle sentinel `.more-done` must have been there for the whole
/// window. Also the argument vector of every echo-commune child it starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vurn::live::wrapper {

/// How long the sentinel must have been present before a run starts.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};

/// The shortest next pulse the cadence step asks for while it waits.
inline constexpr std::uint64_t MIN_ECHO_WAIT_SECS = 60;

using SentinelAge = std::chrono::nanoseconds;

struct Fire {
  bool operator==(const Fire&) const = default;
};
struct SkipNoSentinel {
  bool operator==(const SkipNoSentinel&) const = default;
};
struct SkipSentinelFresh {
  SentinelAge remaining{};  ///< time left in the window, > 0 and <= the window
  bool operator==(const SkipSentinelFresh&) const = default;
};
using FireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

/// "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: <n>ns }".
std::string to_string(const FireDecision& decision);
std::ostream& operator<<(std::ostream& os, const FireDecision& decision);

/// Time since the sentinel's creation (or last modification where no creation
/// time is kept); a stamp in the future counts as the largest age. Nothing
/// when the file's times cannot be read.
std::optional<SentinelAge> sentinel_age(const std::filesystem::path& sentinel);

/// The decision over what was found: no sentinel skips, an unknown age or
/// one of at least `window` fires, a younger one waits for the rest.
FireDecision decide_fire(bool sentinel_exists, std::optional<SentinelAge> age, SentinelAge window);

/// `decide_fire` over the file at `sentinel`.
FireDecision fire_decision(const std::filesystem::path& sentinel, SentinelAge window);
bool should_fire(const std::filesystem::path& sentinel, SentinelAge window);

/// The next pulse period while a fresh sentinel waits: the whole seconds
/// left, but at least `MIN_ECHO_WAIT_SECS`.
std::uint64_t echo_wait_pulse_secs(SentinelAge remaining);

/// "_echo-commune", "--force" when forced, "--forward-to-self" when asked,
/// then the session id, the Self id and the Psyche id.
std::vector<std::string> build_inner_argv(std::string_view session_id, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

}  // namespace vurn::live::wrapper
