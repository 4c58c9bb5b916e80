#include "vurn/send.h"

#include <fmt/format.h>

#include <utility>

#include "common/process_tree.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/session_lookup.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "util/fs.h"
#include "util/net.h"
#include "util/utf8.h"

namespace vurn {
namespace {

using Road = DeliveryOutcome::Road;

// The byte count of `format_payload(sender, body)`, without building it.
std::size_t payload_size(std::string_view sender, std::string_view body) {
  return (sender.empty() ? 0 : common::REPLY_TO_PREFIX.size() + sender.size() + 1) + body.size() +
         1;
}

DeliveryOutcome spool(std::string_view target, std::string_view sender, std::string_view body,
                      const std::filesystem::path& root, bool oversized) {
  if (auto r = common::spool_message(target, sender, body, root); !r)
    return {Road::spool_failed, oversized, r.error().message};
  return {Road::spooled, oversized, {}};
}

// Writes one frame to the registered listener of `target`. False when there
// is none, its address does not parse, its registered process is dead, the
// connection fails or the write fails. A row whose process is dead is
// removed, before connecting or after a failed connection.
bool try_listener(std::string_view target, std::string_view sender, std::string_view body,
                  const std::filesystem::path& root) {
  const auto row = common::lookup_agent(target, root);
  if (!row) return false;
  const auto parsed = util::parse_socket_address(row->address);
  if (!parsed) return false;  // the row stays: only a dead process's row goes
  // A listener whose process died cannot answer at its address any more, but
  // the port may since belong to another listener (another perch's poll, or
  // any program), which would take the frame as its own. So no connection:
  // the row goes and the message waits in the spool. A live process is
  // trusted to own its row.
  if (row->pid && !common::is_process_alive(*row->pid)) {
    (void)common::unregister_pid(target, *row->pid, root);
    return false;
  }
  auto conn = util::connect_to(*parsed, CONNECT_TIMEOUT);
  if (!conn) {
    const auto pid = common::lookup_pid(target, root);
    if (pid && !common::is_process_alive(*pid)) (void)common::unregister(target, root);
    return false;
  }
  const bool written = common::write_message(*conn, sender, body).has_value();
  conn->close();
  return written;
}

// The one-line error for an id that names no perch.
std::string bad_id(std::string_view role, std::string_view id) {
  const auto valid = common::validate_perch_id(id);
  return valid ? std::string() : valid.error().display_as(role);
}

void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int usage_error(std::string_view message) {
  write_line(stderr, fmt::format("vurn: error: {}", message));
  return 2;
}

struct Prepared {
  std::string target, sender, body;
};

std::optional<int> check_target(std::string_view target) {
  if (auto problem = target_id_problem(target)) return usage_error(*problem);
  return std::nullopt;
}

// Checks the sender and reads the body: a one-line error (exit 2) or what to send.
std::expected<Prepared, int> prepare(std::string_view target, std::string sender) {
  if (auto problem = sender_id_problem(sender)) return std::unexpected(usage_error(*problem));
  auto body = read_all(stdin);
  if (!body)
    return std::unexpected(
        usage_error(fmt::format("could not read the message from standard input: {}", body.error())));
  if (auto problem = body_problem(*body)) return std::unexpected(usage_error(*problem));
  return Prepared{std::string(target), std::move(sender), std::move(*body)};
}

// A message the spool refused is lost: said on standard error, exit 1.
int finish(std::string_view target, const DeliveryOutcome& outcome) {
  const bool lost = outcome.road != Road::listener && outcome.road != Road::spooled;
  write_line(lost ? stderr : stdout, outcome_line(target, outcome));
  return lost ? 1 : 0;
}

}  // namespace

DeliveryOutcome deliver_to_perch(std::string_view target, std::string_view sender,
                                 std::string_view body) {
  if (!common::is_perch_id_component(target)) return {Road::invalid_target, false, {}};
  const auto vurnery = common::vurnery_dir();
  if (!vurnery) return {Road::spool_failed, false, vurnery.error().message};
  const std::filesystem::path& root = *vurnery;
  // No listener can read a frame this long; writing one would lose the
  // message while looking delivered. The spool has no such limit.
  if (payload_size(sender, body) > common::MAX_MESSAGE_BYTES)
    return spool(target, sender, body, root, true);
  if (try_listener(target, sender, body, root)) return {Road::listener, false, {}};
  return spool(target, sender, body, root, false);
}

DeliveryOutcome deliver_body(std::string_view target, std::string_view sender,
                             std::string_view body) {
  return deliver_to_perch(target, sender, body);
}

DeliveryOutcome deliver_body_anonymous(std::string_view target, std::string_view body) {
  return deliver_to_perch(target, "", body);
}

bool perch_exists(std::string_view id) {
  if (!common::is_perch_id_component(id)) return false;
  const auto record = common::info_file(id);
  return record && util::exists(*record);
}

bool perch_alive(std::string_view id) {
  if (!common::is_perch_id_component(id)) return false;
  const auto found = common::perch_dir(id);
  if (!found) return false;
  const std::filesystem::path& dir = *found;
  if (!util::exists(dir / "ready")) return false;
  const auto pid = common::get_pid_from_info(dir);
  if (!pid) return true;  // no record, an unreadable one, or a text pid such as "BUSY"
  if (common::is_process_alive(*pid)) return true;
  const auto parent = common::get_parent_pid_from_info(dir);
  return parent && common::is_process_alive(*parent);
}

std::optional<std::string> target_id_problem(std::string_view target) {
  if (common::is_perch_id_component(target)) return std::nullopt;
  return bad_id("target", target);
}

// The perch rule refuses every control character, so a valid sender also
// stays on one line.
std::optional<std::string> sender_id_problem(std::string_view sender) {
  if (sender.empty() || common::is_perch_id_component(sender)) return std::nullopt;
  return bad_id("sender", sender);
}

std::optional<std::string> body_problem(std::string_view body) {
  const auto fault = util::find_utf8_fault(body);
  if (!fault) return std::nullopt;
  return fmt::format(
      "the message on standard input is not valid UTF-8 ({} sequence at byte {}); nothing sent",
      fault->truncated ? "incomplete" : "invalid", fault->offset);
}

std::expected<std::string, std::string> read_all(std::FILE* stream) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stream);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(stream)) return std::unexpected(std::string("read error"));
  return out;
}

std::string outcome_line(std::string_view target, const DeliveryOutcome& outcome) {
  switch (outcome.road) {
    case Road::listener:
      return fmt::format("Delivered to {} (listener)", target);
    case Road::spooled:
      return outcome.oversized
                 ? fmt::format("Spooled for {} (message larger than {} bytes, too large for a "
                               "listener)",
                               target, common::MAX_MESSAGE_BYTES)
                 : fmt::format("Spooled for {} (no listener)", target);
    case Road::spool_failed:
      return fmt::format("Not delivered to {}: the spool refused it: {}", target, outcome.error);
    case Road::invalid_target:
      break;
  }
  return "Not delivered: " + bad_id("target", target);
}

CommandResult run_send(const cli::Send& command) {
  if (auto failed = check_target(command.target)) return *failed;
  const auto root = common::vurnery_dir();
  if (!root) return path_failure(root.error());
  // Asked only when neither id is given: the process walk costs a snapshot.
  std::string sender = choose_sender(command.from, command.reply_to,
                                     [] { return common::find_perch_by_parent_pid(); });
  auto p = prepare(command.target, std::move(sender));
  if (!p) return p.error();
  if (command.deferred) {
    // Spool only: no look-up, no connection; the hooks' drain hands it over.
    if (auto r = common::spool_message_deferred(p->target, p->sender, p->body, *root); !r)
      return finish(p->target, {Road::spool_failed, false, r.error().message});
    write_line(stdout, fmt::format("Spooled for {} (deferred)", p->target));
    return 0;
  }
  return finish(p->target, deliver_body(p->target, p->sender, p->body));
}

CommandResult run_reply(const cli::Reply& command) {
  if (auto failed = check_target(command.sender)) return *failed;
  if (const auto root = common::vurnery_dir(); !root) return path_failure(root.error());
  std::string sender =
      command.my_id ? *command.my_id : common::find_perch_by_parent_pid().value_or(std::string{});
  auto p = prepare(command.sender, std::move(sender));
  if (!p) return p.error();
  return finish(p->target, deliver_body(p->target, p->sender, p->body));
}

}  // namespace vurn
