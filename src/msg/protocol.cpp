/*
 * Builds and parses the length-prefixed frames that protocol.h describes. write_message composes
 * the payload after four placeholder bytes, then fills them with the big-endian length.
 * read_message feeds a FrameAssembler from read_available, and when no bytes are ready it waits on
 * wait_any_readable until the frame is whole or the deadline has passed. FrameAssembler first
 * collects the 4-byte length, then a payload buffer of that size. split_payload and
 * split_sender_line undo what format_payload composed.
 */
#include "msg/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/utf8.h"

namespace vurn::common {
namespace {

// Appends without clearing `out`, so write_message can place the payload after its four length
// bytes.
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
  // Example: reply_to "ab" and body "hi" reserve 13 + 2 + 1 + 2 + 1 = 19 bytes.
  out.reserve((reply_to.empty() ? 0 : REPLY_TO_PREFIX.size() + reply_to.size() + 1) + body.size() +
              1);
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
  // Checked after composing, since the length includes the sender line and both line feeds.
  if (length > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large(length));
  // Fills the placeholder most significant byte first; a length of 258 gives bytes 00 00 01 02.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
  return util::write_all(stream, frame, stall_limit);
}

void take_back_frame(util::Socket& socket) {
  if (!socket.valid()) return;
  // Without waiting: a peer that does not read gets the reset alone.
  (void)util::write_all(socket, std::string_view("\0", 1), std::chrono::milliseconds(0));
  util::reset_connection(socket);
}

std::size_t FrameAssembler::wanted() const {
  // Before the length is known this is 4 minus the bytes held; after it, the payload size minus
  // the bytes held.
  return have_length_ ? payload_.size() - got_ : sizeof head_ - got_;
}

char* FrameAssembler::next() { return have_length_ ? payload_.data() + got_ : head_ + got_; }

std::expected<void, util::IoError> FrameAssembler::advance(std::size_t n) {
  got_ += n;
  // got_ counts length bytes until all four are in, then restarts at 0 for payload bytes.
  if (have_length_ || got_ < sizeof head_) return {};
  const auto* head = reinterpret_cast<const unsigned char*>(head_);
  const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                               std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
  // Checked before the buffer is sized, so an oversized length never allocates.
  if (length > MAX_MESSAGE_BYTES) return std::unexpected(too_large(length));
  // A length of 0 leaves the frame complete at once with an empty payload.
  payload_.assign(length, '\0');
  have_length_ = true;
  got_ = 0;
  return {};
}

util::IoError FrameAssembler::ended_early() const {
  return {util::IoErrorKind::unexpected_eof,
          fmt::format("end of stream after {} of {} bytes", received(), expected_size())};
}

util::IoError FrameAssembler::timed_out(std::chrono::milliseconds limit) const {
  return {util::IoErrorKind::timed_out,
          fmt::format("read timed out: the frame did not arrive within {} ms ({} of {} bytes)",
                      static_cast<long long>(limit.count()), received(), expected_size())};
}

std::expected<std::string, util::IoError> FrameAssembler::take_payload() {
  std::string payload = std::move(payload_);
  *this = FrameAssembler();
  if (const auto fault = util::find_utf8_fault(payload)) {
    return std::unexpected(
        util::IoError{util::IoErrorKind::invalid_data,
                      fmt::format("{} UTF-8 sequence at byte {} of the payload",
                                  fault->truncated ? "incomplete" : "invalid", fault->offset)});
  }
  return payload;
}

std::expected<std::string, util::IoError> read_message(const util::Socket& stream,
                                                       std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // A negative limit counts as zero: one read attempt, then timed_out if nothing arrived.
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds::zero());
  FrameAssembler frame;
  const util::Socket* const sockets[] = {&stream};
  while (!frame.complete()) {
    auto n = util::read_available(stream, frame.next(), frame.wanted());
    if (!n) {
      if (n.error().kind == util::IoErrorKind::unexpected_eof) {
        return std::unexpected(frame.ended_early());
      }
      return std::unexpected(std::move(n.error()));
    }
    // Zero bytes means none are ready yet; the code below waits instead of spinning.
    if (*n > 0) {
      if (auto a = frame.advance(*n); !a) return std::unexpected(std::move(a.error()));
      continue;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(frame.timed_out(limit));
    // Rounded up so a remainder under 1 ms still waits 1 ms, and capped at 2^30 so it fits the int
    // argument.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    (void)util::wait_any_readable(sockets, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  }
  return frame.take_payload();
}

PayloadParts split_sender_line(std::string_view text) {
  if (text.starts_with(REPLY_TO_PREFIX)) {
    // The search starts after the prefix, so the sender text itself never ends the line early.
    const std::size_t lf = text.find('\n', REPLY_TO_PREFIX.size());
    if (lf != std::string_view::npos) {
      return {std::string(text.substr(REPLY_TO_PREFIX.size(), lf - REPLY_TO_PREFIX.size())),
              std::string(text.substr(lf + 1))};
    }
  }
  return {std::string(), std::string(text)};
}

PayloadParts split_payload(std::string_view payload) {
  // Only one line feed is dropped; "__REPLY_TO__:a\nhi\n" becomes sender "a" and body "hi".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_sender_line(payload);
}

}  // namespace vurn::common
