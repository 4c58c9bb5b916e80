// The wire frame as a listener reads it from a peer, and the line the poll
// stream prints for what it read. The bytes go through a connected socket
// pair whose writing end is closed after them, so a short frame ends in
// end-of-stream, never in a stall.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "msg/poll_events.h"
#include "msg/protocol.h"
#include "util/net.h"
#include "util/utf8.h"

namespace {

using namespace vurn;

// What a poll does with a payload it has read: split off the sender and
// print one line. A sender is never lost or changed on the way.
void check_event_line(const std::string& payload) {
  const common::PayloadParts text = common::split_payload(payload);
  const std::string line = event_line(text);
  if (body_skips_event_wrap(text.body) || body_is_typed_event_envelope(text.body)) return;
  if (!line.starts_with("<EVENT type=\"msg\" from=\"") || !line.ends_with("</EVENT>"))
    fuzz::fail("a message envelope is not one EVENT element", line);
  const auto from = parse_event_from_attr(line);
  if (text.reply_to.empty() ? from.has_value() : from != text.reply_to)
    fuzz::fail("the printed sender differs from the received one", text.reply_to);
}

// A socket pair holding `bytes` followed by end-of-stream on the reading end.
util::Socket loaded_socket(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fuzz::fail("socketpair failed");
  util::Socket writer(fds[0]);
  util::Socket reader(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // What does not fit into the pair's buffer is left out; the fuzzer keeps
  // its inputs far below that size.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return reader;
}

// A received message sent on by a writer arrives as the same payload.
void check_resend(const std::string& payload) {
  // Larger frames would need a second thread to drain the pair.
  if (payload.size() > 65536) return;
  const common::PayloadParts text = common::split_payload(payload);
  const std::string expected = common::format_payload(text.reply_to, text.body);
  if (!text.reply_to.empty() && expected != (payload.ends_with('\n') ? payload : payload + '\n'))
    fuzz::fail("a payload with a sender does not come back from its parts", payload);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fuzz::fail("socketpair failed");
  util::Socket writer(fds[0]);
  util::Socket reader(fds[1]);
  if (auto w = common::write_message(writer, text.reply_to, text.body); !w)
    fuzz::fail("writing a frame failed", w.error().message);
  writer.close();
  const auto again = common::read_message(reader, std::chrono::milliseconds(2000));
  if (!again || *again != expected) fuzz::fail("a written frame does not read back whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const util::Socket reader = loaded_socket(bytes);
  const auto payload = common::read_message(reader, std::chrono::milliseconds(2000));
  if (!payload) {
    const auto kind = payload.error().kind;
    if (kind != util::IoErrorKind::unexpected_eof && kind != util::IoErrorKind::invalid_data)
      fuzz::fail("a closed frame failed other than by its end or its content",
                 payload.error().message);
    return 0;
  }
  if (size < 4) fuzz::fail("a frame was read from fewer than 4 bytes");
  const std::size_t length = std::size_t(data[0]) << 24 | std::size_t(data[1]) << 16 |
                             std::size_t(data[2]) << 8 | std::size_t(data[3]);
  if (payload->size() != length || bytes.substr(4, length) != *payload)
    fuzz::fail("the payload is not the bytes after the length");
  if (!util::valid_utf8(*payload)) fuzz::fail("a payload that is not UTF-8 was accepted");
  check_event_line(*payload);
  check_resend(*payload);
  return 0;
}
