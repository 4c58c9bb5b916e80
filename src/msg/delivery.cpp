#include "msg/delivery.h"

#include "msg/listener_process.h"
#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/net.h"
#include "util/process_tree.h"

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

/// How a try at the registered listener ended.
enum class Reached {
  no,        ///< no listener to try: no usable row, or it could not be reached
  declined,  ///< a listener took the connection but not the frame
  taken,     ///< the listener took the frame
};

// Writes one frame to the registered listener of `target` and waits for it
// to end its side, which means it holds the frame and will show it; the
// connection then closes in order, which leaves the frame to it. Anything
// else (a reset, a peer that answers with data, no end in time) takes the
// frame back, which makes a listener drop its copy, and the message is the
// sender's to spool. A row whose process is not a listener of the target is
// removed before connecting: its port may belong to another perch's
// listener, to the same perch's listener of another data home (the row came
// with a copy of the home), or to any program, which would take the frame
// as its own.
Reached try_listener(std::string_view target, std::string_view sender, std::string_view body,
                     const std::filesystem::path& root) {
  const auto row = common::lookup_agent(target, root);
  if (!row) return Reached::no;
  const auto parsed = util::parse_socket_address(row->address);
  if (!parsed) return Reached::no;  // the row stays: only a stale row goes
  if (!row->pid) {
    (void)common::unregister(target, root);
    return Reached::no;
  }
  if (!common::runs_listener_of(*row->pid, target, root)) {
    (void)common::unregister_pid(target, *row->pid, root);
    return Reached::no;
  }
  auto conn = util::connect_to(*parsed, CONNECT_TIMEOUT);
  if (!conn) {
    const auto pid = common::lookup_pid(target, root);
    if (pid && !util::is_process_alive(*pid)) (void)common::unregister_pid(target, *pid, root);
    return Reached::no;
  }
  if (!common::write_message(*conn, sender, body)) {
    common::take_back_frame(*conn);
    return Reached::declined;
  }
  const util::PeerEnd end = util::await_peer_end(*conn, LISTENER_ACK_WAIT);
  if (end == util::PeerEnd::ended) {
    conn->close();
    return Reached::taken;
  }
  // A listener that refuses the frame (it is busy or stopping) answers with
  // the take-back byte; another program at the port may answer anything.
  // Either way the row stays: a listener that runs keeps its own row.
  common::take_back_frame(*conn);
  return Reached::declined;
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
  const Reached reached = try_listener(target, sender, body, root);
  if (reached == Reached::taken) return {Road::listener, false, {}};
  DeliveryOutcome out = spool(target, sender, body, root, false);
  out.declined = reached == Reached::declined;
  return out;
}

DeliveryOutcome deliver_body(std::string_view target, std::string_view sender,
                             std::string_view body) {
  return deliver_to_perch(target, sender, body);
}

DeliveryOutcome deliver_body_anonymous(std::string_view target, std::string_view body) {
  return deliver_to_perch(target, "", body);
}

}  // namespace vurn
