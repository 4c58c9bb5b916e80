// `ring <target> [from]`: the body comes from standard input, as for `send`.
// The answer is awaited on the sender's perch, `from` or else the calling
// session's own perch. The listener on that perch is built before the message
// goes out, so an answer cannot slip past; the first frame that reaches it is
// printed as one event line, like a `poll --once` would print it. When the
// perch already has a running `poll`, that poll would be robbed of its
// registration, so `ring` refuses and names `send` instead: the answer shows
// up in the running stream anyway.
#include "vurn/ring.h"

#include <cstdio>

#include "common/listener.h"
#include "common/process_tree.h"
#include "common/registry.h"
#include "common/session_lookup.h"
#include "common/vurnery.h"
#include "util/process.h"
#include "vurn/poll.h"
#include "vurn/poll_events.h"
#include "vurn/send.h"

namespace vurn {
namespace {

void error_line(const std::string& text) {
  const std::string line = "vurn: ring: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool valid(std::string_view what, std::string_view id) {
  const auto checked = common::validate_perch_id(id);
  if (!checked) error_line(checked.error().display_as(what));
  return checked.has_value();
}

}  // namespace

std::expected<std::string, std::string> ring_and_wait(std::string_view target,
                                                      std::string_view from,
                                                      std::string_view body,
                                                      std::chrono::milliseconds wait) {
  auto listener = common::PerchListener::make(from, std::chrono::milliseconds(500));
  if (!listener) return std::unexpected(std::string(from) + ": " + listener.error());
  const DeliveryOutcome sent = deliver_body(target, from, body);
  if (sent.road == DeliveryOutcome::Road::spool_failed) {
    return std::unexpected("the message to " + std::string(target) + " was lost: " + sent.error);
  }
  if (sent.road == DeliveryOutcome::Road::invalid_target) {
    return std::unexpected("invalid target perch id \"" + std::string(target) + "\"");
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = listener->blocking_until(deadline);
    if (!received) continue;
    if (!*received) {
      return std::unexpected("the answer could not be read: " + received->error().message);
    }
    return event_line(split_frame_payload(**received));
  }
  return std::unexpected("no answer from " + std::string(target) + " within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                         " seconds; the message was delivered, a late answer waits for `vurn poll " +
                         std::string(from) + "`");
}

int run_ring(const cli::Ring& args) {
  if (!valid("target", args.target)) return 2;
  std::string from;
  if (args.from) {
    from = *args.from;
  } else if (auto own = common::find_perch_by_parent_pid()) {
    from = *own;
  } else {
    error_line("this session has no perch to receive the answer on; name one as FROM");
    return 2;
  }
  if (!valid("sender", from)) return 2;

  const auto root = common::vurnery_dir();
  if (common::lookup_address(from, root)) {
    const auto holder = common::lookup_pid(from, root);
    if (holder && *holder != util::current_pid() && common::is_process_alive(*holder)) {
      error_line("perch " + from + " already has a running poll (pid " + std::to_string(*holder) +
                 "); send with `vurn send " + args.target + " " + from +
                 "` and the answer arrives there");
      return 2;
    }
  }

  const auto body = read_all(stdin);
  if (!body) {
    error_line("cannot read the message from standard input: " + body.error());
    return 1;
  }
  auto reply = ring_and_wait(args.target, from, *body, RING_REPLY_WAIT);
  if (!reply) {
    error_line(reply.error());
    return 1;
  }
  print_event(*reply);
  return 0;
}

}  // namespace vurn
