/*
 * Builds and reads the length-prefixed frame of one message. format_payload and write_message both
 * fill their payload through append_payload, so a written frame carries exactly the text
 * format_payload returns. write_message leaves four placeholder bytes, appends the payload, then
 * overwrites them with its length. read_message reads the four length bytes and rejects a length
 * above MAX_MESSAGE_BYTES. Only then does it read exactly that many bytes and check them as UTF-8.
 */
#include "common/protocol.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "util/utf8.h"

namespace vurn::common {
namespace {

void append_payload(std::string& out, std::string_view reply_to, std::string_view body) {
  if (!reply_to.empty()) {
    out += REPLY_TO_PREFIX;
    out += reply_to;
    out += '\n';
  }
  out += body;
  out += '\n';
}

util::IoError too_large(std::uint64_t length) {
  return {util::IoErrorKind::invalid_data, fmt::format("Message too large: {} bytes", length)};
}

}  // namespace

std::string format_payload(std::string_view reply_to, std::string_view body) {
  std::string out;
  // Reserves the exact final size: the prefix, id and line break when there is a sender, then the
  // body and its closing line break.
  out.reserve((reply_to.empty() ? 0 : REPLY_TO_PREFIX.size() + reply_to.size() + 1) +
              body.size() + 1);
  append_payload(out, reply_to, body);
  return out;
}

std::expected<void, util::IoError> write_message(const util::Socket& stream,
                                                 std::string_view reply_to, std::string_view body,
                                                 std::chrono::milliseconds stall_limit) {
  // Length and payload go out in one write, so the peer never waits on a
  // lone 4-byte segment.
  std::string frame(4, '\0');
  frame.reserve(4 + (reply_to.empty() ? 0 : REPLY_TO_PREFIX.size() + reply_to.size() + 1) +
                body.size() + 1);
  append_payload(frame, reply_to, body);
  const std::uint64_t length = frame.size() - 4;
  if (length > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large(length));
  // Big-endian fill: a 300-byte payload (0x0000012C) gives the bytes 00 00 01 2C, the order
  // read_message shifts back together.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
  return util::write_all(stream, frame, stall_limit);
}

std::expected<std::string, util::IoError> read_message(const util::Socket& stream,
                                                       std::chrono::milliseconds stall_limit) {
  unsigned char head[4];
  if (auto r = util::read_exact(stream, reinterpret_cast<char*>(head), 4, stall_limit); !r)
    return std::unexpected(std::move(r.error()));
  const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                               std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
  // Checked before the payload string is sized, so a bogus length cannot force a large allocation.
  if (length > MAX_MESSAGE_BYTES) return std::unexpected(too_large(length));
  std::string payload(length, '\0');
  if (auto r = util::read_exact(stream, payload.data(), payload.size(), stall_limit); !r)
    return std::unexpected(std::move(r.error()));
  // The offset in the message counts bytes from the start of the payload, not from the start of
  // the frame.
  if (const auto fault = util::find_utf8_fault(payload)) {
    return std::unexpected(util::IoError{
        util::IoErrorKind::invalid_data,
        fmt::format("{} UTF-8 sequence at byte {} of the payload",
                    fault->truncated ? "incomplete" : "invalid", fault->offset)});
  }
  return payload;
}

}  // namespace vurn::common
