#pragma once
/// Message delivery: one frame to the listener the registry names for the
/// target, else the target's spool; and the `send` and `reply` commands.
#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn {

/// The time allowed for the connection to a registered listener.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};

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

/// The perch has an `info.json` (running or not). False for an id that
/// cannot name a perch directory.
bool perch_exists(std::string_view id);

/// The perch has its `ready` file and either no numeric pid in its record,
/// a live recorded process, or a live recorded parent process. False for an
/// id that cannot name a perch directory.
bool perch_alive(std::string_view id);

/// The sender id a `send` names: `--reply-to` when given (the address the
/// recipient should answer), else `from`, else the calling session's own
/// perch when one is found, else the empty sender. `own_perch` is asked only
/// when both are absent.
template <class OwnPerch>
std::string choose_sender(const std::optional<std::string>& from,
                          const std::optional<std::string>& reply_to, OwnPerch&& own_perch) {
  if (reply_to) return *reply_to;
  if (from) return *from;
  return std::forward<OwnPerch>(own_perch)().value_or(std::string{});
}

/// The checks `send` and `ring` make before anything goes out, each giving
/// the one-line reason for a refusal, or nothing when the value will do.
/// The target must name a perch directory.
std::optional<std::string> target_id_problem(std::string_view target);
/// The sender becomes the first line of the payload and a recipient may
/// answer it: it must name a perch (or be empty) and stay on one line.
std::optional<std::string> sender_id_problem(std::string_view sender);
/// A receiver refuses a frame that is not UTF-8, so such a body would be lost.
std::optional<std::string> body_problem(std::string_view body);

/// The whole of `stream` as bytes; an error text when reading fails.
std::expected<std::string, std::string> read_all(std::FILE* stream);

/// The one line `send` prints for an outcome (without its line break).
std::string outcome_line(std::string_view target, const DeliveryOutcome& outcome);

/// `vurn send` (alias `deliver`): the body comes from standard input.
CommandResult run_send(const cli::Send& command);
/// `vurn reply SENDER [MY_ID]`: `send SENDER --reply-to MY_ID`, kept for
/// older callers.
CommandResult run_reply(const cli::Reply& command);

}  // namespace vurn
