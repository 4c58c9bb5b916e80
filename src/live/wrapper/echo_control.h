#pragma once
/// The control message that asks the Psyche wrapper to summarise a Self's
/// prior session at once (sent by the session-start hook after a clear or a
/// compact): its prefix, its parser and the wrapper's step that acts on it.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vurn::live::wrapper {

/// What the sending hook writes first and the wrapper looks for (ignoring
/// case): the token, one blank and the first key.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

/// A control message that passed every check.
struct FireEchoCommuneNow {
  std::string prior_session;  ///< 8-4-4-4-12 id, letter case as received
  bool forward_to_self = false;
  std::string source;  ///< "clear" or "compact"

  bool operator==(const FireEchoCommuneNow&) const = default;
};
std::ostream& operator<<(std::ostream& os, const FireEchoCommuneNow& message);

/// The three fields after the first "fire_echo_commune_now" (any case) up to
/// the next "<" or the end; unknown keys are ignored and a repeated key
/// replaces the earlier value. Nothing when a key is missing or a value fails
/// its check.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view text);

/// What the step needs from the wrapper that owns it.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  /// Starts the forced echo-commune run for the prior session.
  virtual void dispatch_force(std::string_view prior_session, bool forward_to_self,
                              std::string_view source) = 0;
  /// Appends one line to the wrapper's debug log.
  virtual void log_line(std::string_view line) = 0;
};

/// True when `text` was a control message and has been dispatched; false
/// when the caller must treat it as an ordinary message (no prefix: nothing
/// logged; prefix but a failed parse: logged by length only).
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view text);

}  // namespace vurn::live::wrapper
