/*
 * Starts detached echo-commune children for the Psyche wrapper, either on the idle-sentinel
 * cadence or at once on a control message, and holds the pulse period the cadence asks for. Both
 * paths build the arguments with build_inner_argv and spawn the configured executable. Before its
 * next inner poll, the wrapper calls select_pulse_period, which passes the stored override to
 * alarms::select_pulse_period.
 */
#include "live/wrapper/echo_starter.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "alarms/pulse_period.h"
#include "live/wrapper/echo_cadence.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "store/vurnery.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {

bool EchoCommuneStarter::fire_echo_commune_inner(std::string_view session_id, bool force,
                                                 bool forward_to_self) {
  const auto argv = build_inner_argv(session_id, context_.self_id(), context_.psyche_id(), force,
                                     forward_to_self);
  // The child is not waited for; success gives its pid and failure a message, each logged below.
  const auto started = util::spawn_detached_no_inherit(context_.config().exe, argv, {});
  if (started) {
    context_.log("[ECHO-FIRE] _echo-commune started pid=" + std::to_string(*started));
  } else {
    context_.log("[ECHO-FIRE] _echo-commune spawn FAILED: " + started.error());
  }
  return started.has_value();
}

void EchoCommuneStarter::fire_echo_commune_if_due() {
  const auto sentinel = common::more_done_file(context_.psyche_id());
  // With no sentinel path for this Psyche, the step does nothing this iteration and sets no pulse
  // override.
  if (!sentinel) return;
  const FireDecision decision = fire_decision(*sentinel, ECHO_COMMUNE_WINDOW);
  if (std::holds_alternative<Fire>(decision)) {
    // The session to summarise comes from the Self's info record; without it the sentinel stays,
    // so the run is tried again next iteration.
    const auto session = read_self_session_uuid_from_info(context_.self_id());
    if (!session) {
      context_.log("[ECHO-FIRE] cadence: due, but no Self info.json.session_id; not firing");
      return;
    }
    context_.log("[ECHO-FIRE] cadence: sentinel due, firing _echo-commune session=" + *session);
    // One run per idle spell: the idle hook writes the sentinel again when
    // the Self next goes idle. A failed start leaves it for the next try.
    if (fire_echo_commune_inner(*session, false, false)) {
      std::error_code ec;
      // Removal errors are ignored; a sentinel that survives is still old enough to fire on the
      // next iteration.
      std::filesystem::remove(*sentinel, ec);
    }
  } else if (const auto* fresh = std::get_if<SkipSentinelFresh>(&decision)) {
    // For example, 600 s remaining sets the next pulse to 600 s, so the wrapper wakes as the
    // window closes rather than after a full period.
    next_pulse_override_ = echo_wait_pulse_secs(fresh->remaining);
    context_.log("[ECHO-FIRE] cadence: sentinel fresh, next pulse in " +
                 std::to_string(*next_pulse_override_) + "s");
  }
}

void EchoCommuneStarter::fire_echo_commune_force(std::string_view prior_session,
                                                 bool forward_to_self, std::string_view source) {
  context_.log(logtext::FIRE_SPAWNING + std::string(prior_session) + " forward_to_self=" +
               (forward_to_self ? "true" : "false") + " source=" + std::string(source));
  (void)fire_echo_commune_inner(prior_session, true, forward_to_self);
}

void EchoCommuneStarter::dispatch_force(std::string_view prior_session, bool forward_to_self,
                                        std::string_view source) {
  fire_echo_commune_force(prior_session, forward_to_self, source);
}

std::uint64_t EchoCommuneStarter::select_pulse_period(std::uint64_t period) {
  return alarms::select_pulse_period(period, next_pulse_override_);
}

}  // namespace vurn::live::wrapper
