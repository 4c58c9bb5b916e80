#pragma once
/// The `send` and `reply` commands and the checks they make before a
/// message goes out; the delivery itself is msg/delivery.
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/commands.h"
#include "msg/delivery.h"
#include "vurn/command_result.h"

namespace vurn {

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
/// The target must name a perch directory (`check_perch_id`).
std::expected<void, Error> check_target_id(std::string_view target);
/// The sender becomes the first line of the payload and a recipient may
/// answer it: it must name a perch (or be empty) and stay on one line.
std::expected<void, Error> check_sender_id(std::string_view sender);
/// A receiver refuses a frame that is not UTF-8, so such a body would be lost.
std::optional<std::string> body_problem(std::string_view body);

/// All of standard input, the body of a message; "read error" when reading fails.
std::expected<std::string, std::string> read_message_body();

/// The warning `send` writes on standard error after spooling for an id that
/// no perch record names: "vurn: warning: no perch named '<id>'; ...".
std::string unknown_target_line(std::string_view target);

/// The one line `send` prints for an outcome (without its line break).
std::string outcome_line(std::string_view target, const DeliveryOutcome& outcome);

/// `vurn send` (alias `deliver`): the body comes from standard input.
CommandResult run_send(const cli::Send& command);
/// `vurn reply SENDER [MY_ID]`: `send SENDER --reply-to MY_ID`, kept for
/// older callers.
CommandResult run_reply(const cli::Reply& command);

}  // namespace vurn
