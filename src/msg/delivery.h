#pragma once
/// Message delivery: one frame to the listener the registry names for the
/// target, else the target's spool. Delivery reports no failure to its
/// callers; the outcome says where the message ended.
#include <chrono>
#include <string>
#include <string_view>

namespace vurn {

/// The time allowed for the connection to a registered listener.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
/// How long a delivery waits, after its frame is written, for the listener
/// to end its side of the connection (it holds the frame and will show it).
/// Without that end in time, or on a reset, the message goes to the spool.
inline constexpr std::chrono::milliseconds LISTENER_ACK_WAIT{1000};

/// Where a delivery ended. Delivery reports no failure to its callers; this
/// is for those that tell a person what happened (the `send` command).
struct DeliveryOutcome {
  enum class Road {
    listener,        ///< one frame taken by the target's listener
    spooled,         ///< stored in the target's spool
    spool_failed,    ///< the spool refused it: the message is lost
    invalid_target,  ///< the target id cannot name a perch; nothing was touched
  };
  Road road = Road::spooled;
  /// The payload is longer than a listener may read, so it went straight to
  /// the spool (which has no such limit).
  bool oversized = false;
  /// The spool's error text when `road` is `spool_failed` (also the data
  /// home's, when no spool can be found).
  std::string error{};
  /// A listener was reached but did not take the frame (it was busy, stopped
  /// or stopping), so it went to the spool.
  bool declined = false;
};

/// Delivers `body` to perch `target` naming `sender` (may be empty): tries the
/// registered listener (connect within CONNECT_TIMEOUT, one frame, then the
/// listener's end within LISTENER_ACK_WAIT: see msg/listener.h), else stores
/// it in the target's spool. A registry row whose process is not a listener
/// of the target (dead, another program, another perch's poll) is removed
/// before any connection. A payload longer than MAX_MESSAGE_BYTES is never
/// framed: it goes to the spool.
DeliveryOutcome deliver_to_perch(std::string_view target, std::string_view sender,
                                 std::string_view body);
/// `deliver_to_perch` naming a sender.
DeliveryOutcome deliver_body(std::string_view target, std::string_view sender,
                             std::string_view body);
/// `deliver_to_perch` with the empty sender.
DeliveryOutcome deliver_body_anonymous(std::string_view target, std::string_view body);

}  // namespace vurn
