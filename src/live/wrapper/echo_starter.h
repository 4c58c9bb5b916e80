#pragma once
/// The wrapper's echo-commune starter: the cadence step of each iteration
/// (`fire_echo_commune_if_due`), the forced run a control message asks for
/// (`fire_echo_commune_force`), both started detached, and the one-shot
/// pulse period the cadence sets while the idle sentinel is still fresh.
#include <cstdint>
#include <optional>
#include <string_view>

#include "live/wrapper/echo_control.h"
#include "live/wrapper/wrapper_context.h"

namespace vurn::live::wrapper {

class EchoCommuneStarter final : public FireDispatcher {
 public:
  explicit EchoCommuneStarter(const WrapperContext& context) : context_(context) {}

  /// Starts a run when the Self's idle sentinel has been there for the whole
  /// window (and removes it then); while it is younger, sets the next pulse
  /// to the time left.
  void fire_echo_commune_if_due();
  /// Starts a forced run at once, whatever the cadence says.
  void fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                               std::string_view source);
  /// The seconds the next inner poll may wait: the one-shot period the
  /// cadence set (then cleared), else `period`.
  std::uint64_t select_pulse_period(std::uint64_t period);

  // FireDispatcher
  void dispatch_force(std::string_view prior_session, bool forward_to_self,
                      std::string_view source) override;
  void log_line(std::string_view line) override { context_.log(line); }

 private:
  /// True when the child started.
  bool fire_echo_commune_inner(std::string_view session_id, bool force, bool forward_to_self);

  const WrapperContext& context_;
  std::optional<std::uint64_t> next_pulse_override_;
};

}  // namespace vurn::live::wrapper
