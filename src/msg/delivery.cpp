#include "msg/delivery.h"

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
  if (row->pid && !util::is_process_alive(*row->pid)) {
    (void)common::unregister_pid(target, *row->pid, root);
    return false;
  }
  auto conn = util::connect_to(*parsed, CONNECT_TIMEOUT);
  if (!conn) {
    const auto pid = common::lookup_pid(target, root);
    if (pid && !util::is_process_alive(*pid)) (void)common::unregister(target, root);
    return false;
  }
  if (!common::write_message(*conn, sender, body)) return false;
  // A written frame may still sit unread in the connection when the listener
  // lets go of its socket (it took its backlog and closed a moment before
  // this connection arrived): the connection is then reset and the frame is
  // gone. A listener that read it closes in order. So delivery waits a moment
  // for that close; a reset sends the message to the spool instead. Such a
  // reset follows the connection at once; a listener that is only busy
  // (showing spooled rows) reads the frame later or spools it at its release.
  return util::await_peer_close(*conn, LISTENER_CLOSE_WAIT) != util::PeerEnd::reset;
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

}  // namespace vurn
