// `ring <target> [from]`: the body comes from standard input, as for `send`.
// The answer is awaited on the sender's perch, `from` or else the calling
// session's own perch. The listener on that perch is built before the message
// goes out, so an answer cannot slip past; the first frame that reaches it is
// printed as one event line, like a `poll --once` would print it. When the
// perch already has a running `poll`, that poll would be robbed of its
// registration, so `ring` refuses and names `send` instead: the answer shows
// up in the running stream anyway. The ids and the body pass the same checks
// as for `send`. A stop request (Ctrl-C, SIGTERM, a hang-up) ends the wait; like a
// time-out it releases the perch and says where the message went.
#include "vurn/ring.h"

#include <cstdio>

#include "msg/listener.h"
#include "msg/poll_events.h"
#include "msg/registry.h"
#include "store/id_validate.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/stop_signal.h"
#include "vurn/poll.h"
#include "vurn/send.h"

namespace vurn {
namespace {

std::unexpected<Error> refuse(ErrorKind kind, const std::string& text) {
  return fail(kind, "vurn: ring: " + text);
}

// What became of the message, for the lines that end a ring without an answer.
std::string where_it_went(std::string_view target, const DeliveryOutcome& sent) {
  if (sent.road == DeliveryOutcome::Road::listener) {
    return "the message was delivered to " + std::string(target) + "'s listener";
  }
  return "the message waits in " + std::string(target) + "'s spool" +
         (sent.oversized  ? " (too large for a listener)"
          : sent.declined ? " (its listener did not take it)"
                          : " (no listener)");
}

}  // namespace

std::expected<std::string, std::string> ring_and_wait(
    std::string_view target, std::string_view from, std::string_view body,
    std::chrono::milliseconds wait, const std::function<bool(const std::string&)>& show) {
  auto listener = common::PerchListener::make(from, std::chrono::milliseconds(500));
  if (!listener) return std::unexpected(std::string(from) + ": " + listener.error());
  const DeliveryOutcome sent = deliver_body(target, from, body);
  if (sent.road == DeliveryOutcome::Road::spool_failed) {
    return std::unexpected("the message to " + std::string(target) + " was lost: " + sent.error);
  }
  if (sent.road == DeliveryOutcome::Road::invalid_target) {
    const auto checked = check_target_id(target);
    return std::unexpected(checked ? std::string("invalid target") : checked.error().message);
  }

  const std::string late = "a late answer waits for `vurn poll " + std::string(from) + "`";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A stop request cuts the wait short; the listener is released on the way out.
    if (util::stop_requested()) {
      return std::unexpected("interrupted before an answer came; " + where_it_went(target, sent) +
                             "; " + late);
    }
    auto received = listener->blocking_until(deadline);
    if (!received) continue;
    if (!*received) {
      return std::unexpected("the answer could not be read: " + received->error().message);
    }
    common::Delivery& answer = **received;
    std::string line = event_line(common::split_payload(answer.payload()));
    if (!show || show(line) || listener->spool(answer.payload())) answer.kept();
    return line;
  }
  return std::unexpected(
      "no answer from " + std::string(target) + " within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
      " seconds; " + where_it_went(target, sent) + "; " + late);
}

CommandResult run_ring(const cli::Ring& args) {
  if (auto checked = check_target_id(args.target); !checked)
    return std::unexpected(checked.error());
  if (args.from) {
    if (const auto checked = check_perch_id(*args.from); !checked)
      return std::unexpected(checked.error());
  }
  const auto vurnery = common::vurnery_dir();
  if (!vurnery) return path_failure(vurnery.error());
  std::string from;
  if (args.from) {
    from = *args.from;
  } else if (auto own = common::find_perch_by_parent_pid()) {
    from = *own;
  } else {
    return std::unexpected(no_own_perch());
  }
  // The answer comes to `from`, so it must name a perch (never the empty
  // sender); the perch rule also keeps the message's sender line one line.
  if (const auto checked = check_perch_id(from); !checked) return std::unexpected(checked.error());

  const std::filesystem::path& root = *vurnery;
  if (common::lookup_address(from, root)) {
    const auto holder = common::lookup_pid(from, root);
    if (holder && *holder != util::current_pid() && util::is_process_alive(*holder)) {
      return refuse(ErrorKind::usage, "perch " + from + " already has a running poll (pid " +
                                          std::to_string(*holder) + "); send with `vurn send " +
                                          args.target + " " + from +
                                          "` and the answer arrives there");
    }
  }

  // From here on an interrupt or terminate request ends the ring through
  // its own clean-up, so the perch it listens on is released.
  util::catch_stop_requests();
  const auto body = read_message_body();
  if (util::stop_requested()) {
    return refuse(ErrorKind::failed, "interrupted while reading the message; nothing sent");
  }
  if (!body) {
    return refuse(ErrorKind::failed,
                  "cannot read the message from standard input: " + body.error());
  }
  if (auto problem = body_problem(*body)) {
    return refuse(ErrorKind::usage, *problem);
  }
  auto reply =
      ring_and_wait(args.target, from, *body, RING_REPLY_WAIT,
                    [](const std::string& line) { return util::write_line(stdout, line); });
  if (!reply) {
    return refuse(ErrorKind::failed, reply.error());
  }
  return 0;
}

}  // namespace vurn
