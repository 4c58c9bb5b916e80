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
/// to close the connection (it read the frame) or reset it (it went away
/// without reading it, and the message goes to the spool).
inline constexpr std::chrono::milliseconds LISTENER_CLOSE_WAIT{1000};

/// Where a delivery ended. Delivery reports no failure to its callers; this
/// is for those that tell a person what happened (the `send` command).
struct DeliveryOutcome {
  enum class Road {
    listener,        ///< one frame written to the target's listener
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
};

/// Delivers `body` to perch `target` naming `sender` (may be empty): tries the
/// registered listener (connect within CONNECT_TIMEOUT, one frame), else
/// stores it in the target's spool. After a failed connection the registry
/// row is removed when its registered process is dead. A payload longer than
/// MAX_MESSAGE_BYTES is never framed: it goes to the spool.
DeliveryOutcome deliver_to_perch(std::string_view target, std::string_view sender,
                                 std::string_view body);
/// `deliver_to_perch` naming a sender.
DeliveryOutcome deliver_body(std::string_view target, std::string_view sender,
                             std::string_view body);
/// `deliver_to_perch` with the empty sender.
DeliveryOutcome deliver_body_anonymous(std::string_view target, std::string_view body);

}  // namespace vurn
