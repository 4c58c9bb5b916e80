#include "vurn/send.h"

#include <fmt/format.h>

#include <utility>

#include "msg/protocol.h"
#include "msg/spool.h"
#include "store/perches.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/utf8.h"

namespace vurn {
namespace {

using Road = DeliveryOutcome::Road;

std::unexpected<Error> usage_error(ErrorKind kind, std::string_view message) {
  return fail(kind, fmt::format("vurn: error: {}", message));
}

struct Prepared {
  std::string target, sender, body;
};

// Checks the sender and reads the body: a one-line error or what to send.
Result<Prepared> prepare(std::string_view target, std::string sender) {
  if (auto checked = check_sender_id(sender); !checked) return std::unexpected(checked.error());
  auto body = read_message_body();
  if (!body)
    return usage_error(
        ErrorKind::usage,
        fmt::format("could not read the message from standard input: {}", body.error()));
  if (auto problem = body_problem(*body)) return usage_error(ErrorKind::usage, *problem);
  return Prepared{std::string(target), std::move(sender), std::move(*body)};
}

// A message spooled for an id that no perch record names waits for a perch
// that may never come (a typo): said on standard error, the message kept.
void warn_if_unknown(std::string_view target) {
  if (common::perch_exists(target)) return;
  (void)util::write_line(stderr, unknown_target_line(target));
}

// A message the spool refused is lost: an error, said on standard error.
CommandResult finish(std::string_view target, const DeliveryOutcome& outcome) {
  const bool lost = outcome.road != Road::listener && outcome.road != Road::spooled;
  if (lost) return fail(ErrorKind::failed, outcome_line(target, outcome));
  (void)util::write_line(stdout, outcome_line(target, outcome));
  if (outcome.road == Road::spooled) warn_if_unknown(target);
  return 0;
}

}  // namespace

std::expected<void, Error> check_target_id(std::string_view target) {
  return check_perch_id(target);
}

// The perch rule refuses every control character, so a valid sender also
// stays on one line.
std::expected<void, Error> check_sender_id(std::string_view sender) {
  if (sender.empty()) return {};
  return check_perch_id(sender);
}

std::string unknown_target_line(std::string_view target) {
  return fmt::format(
      "vurn: warning: {}; the message waits in its spool until a perch of that id is set up",
      perch_not_found(target).message);
}

std::optional<std::string> body_problem(std::string_view body) {
  const auto fault = util::find_utf8_fault(body);
  if (!fault) return std::nullopt;
  return fmt::format(
      "the message on standard input is not valid UTF-8 ({} sequence at byte {}); nothing sent",
      fault->truncated ? "incomplete" : "invalid", fault->offset);
}

std::expected<std::string, std::string> read_message_body() {
  auto body = util::read_all(stdin);
  if (!body) return std::unexpected(std::string("read error"));
  return std::move(*body);
}

std::string outcome_line(std::string_view target, const DeliveryOutcome& outcome) {
  switch (outcome.road) {
    case Road::listener: return fmt::format("Delivered to {} (listener)", target);
    case Road::spooled:
      return outcome.oversized
                 ? fmt::format(
                       "Spooled for {} (message larger than {} bytes, too large for a "
                       "listener)",
                       target, common::MAX_MESSAGE_BYTES)
                 : fmt::format("Spooled for {} ({})", target,
                               outcome.declined ? "its listener did not take it" : "no listener");
    case Road::spool_failed:
      return fmt::format("Not delivered to {}: the spool refused it: {}", target, outcome.error);
    case Road::invalid_target: break;
  }
  const auto checked = check_target_id(target);
  return "Not delivered: " + (checked ? std::string("invalid target") : checked.error().message);
}

CommandResult run_send(const cli::Send& command) {
  // Every id given is checked before the data home is touched.
  if (auto checked = check_target_id(command.target); !checked)
    return std::unexpected(checked.error());
  for (const auto* given : {&command.from, &command.reply_to}) {
    if (!*given) continue;
    if (auto checked = check_sender_id(**given); !checked) return std::unexpected(checked.error());
  }
  const auto root = common::vurnery_dir();
  if (!root) return path_failure(root.error());
  // Asked only when neither id is given: the process walk costs a snapshot.
  std::string sender = choose_sender(command.from, command.reply_to,
                                     [] { return common::find_perch_by_parent_pid(); });
  auto p = prepare(command.target, std::move(sender));
  if (!p) return std::unexpected(p.error());
  if (command.deferred) {
    // Spool only: no look-up, no connection; the hooks' drain hands it over.
    if (auto r = common::spool_message_deferred(p->target, p->sender, p->body, *root); !r)
      return finish(p->target, {Road::spool_failed, false, r.error().message});
    (void)util::write_line(stdout, fmt::format("Spooled for {} (deferred)", p->target));
    warn_if_unknown(p->target);
    return 0;
  }
  return finish(p->target, deliver_body(p->target, p->sender, p->body));
}

CommandResult run_reply(const cli::Reply& command) {
  if (auto checked = check_target_id(command.sender); !checked)
    return std::unexpected(checked.error());
  if (command.my_id) {
    if (auto checked = check_sender_id(*command.my_id); !checked)
      return std::unexpected(checked.error());
  }
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  std::string sender =
      command.my_id ? *command.my_id : common::find_perch_by_parent_pid().value_or(std::string{});
  auto p = prepare(command.sender, std::move(sender));
  if (!p) return std::unexpected(p.error());
  return finish(p->target, deliver_body(p->target, p->sender, p->body));
}

}  // namespace vurn
