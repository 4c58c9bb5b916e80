#pragma once
/// The wire frame that carries one message to a perch's listener: 4 bytes of
/// payload length (unsigned, big-endian), then the payload as UTF-8 text.
/// One frame per connection; the reader never answers.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/io_error.h"
#include "util/net.h"

namespace vurn::common {

/// Starts the first payload line when the message names its sender.
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

/// The largest payload length a reader accepts.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16'777'216;

/// How long a frame write waits for the peer to take any data before it
/// gives up.
inline constexpr std::chrono::milliseconds FRAME_STALL_LIMIT{5000};

/// The whole time a reader gives one frame to arrive, from the moment it
/// took the connection: a peer trickling a byte at a time cannot stretch it.
inline constexpr std::chrono::milliseconds FRAME_READ_LIMIT{5000};

/// Takes the frame on `socket` back (a sender that gave up waiting) or
/// refuses it (a listener that will not show it), and closes: one byte after
/// the frame, then a reset. Either one tells the other side; the byte does
/// where a reset reads as an orderly end (Wine). A sender never writes
/// anything after its frame otherwise, nor a listener anything at all.
void take_back_frame(util::Socket& socket);

/// The payload for a body: "__REPLY_TO__:<reply_to>\n<body>\n", or
/// "<body>\n" when `reply_to` is empty. Nothing is escaped.
std::string format_payload(std::string_view reply_to, std::string_view body);

/// Writes one frame carrying `format_payload(reply_to, body)`. The payload is
/// not checked against MAX_MESSAGE_BYTES; one too long for the 32-bit length
/// field fails with `invalid_data` and nothing is written.
[[nodiscard]] std::expected<void, util::IoError> write_message(
    const util::Socket& stream, std::string_view reply_to, std::string_view body,
    std::chrono::milliseconds stall_limit = FRAME_STALL_LIMIT);

/// Reads one frame and returns its payload whole (sender line and final line
/// break included). Read errors come back unchanged (`unexpected_eof` when the
/// peer closes early, `timed_out` when the whole frame has not arrived within
/// `limit`). A length above MAX_MESSAGE_BYTES fails with `invalid_data`
/// "Message too large: <n> bytes" before any payload byte is read; a payload
/// that is not UTF-8 fails with `invalid_data` naming where it goes wrong.
[[nodiscard]] std::expected<std::string, util::IoError> read_message(
    const util::Socket& stream, std::chrono::milliseconds limit = FRAME_READ_LIMIT);

/// Puts one frame together from the pieces in which it arrives, for a reader
/// that serves several connections at once: write up to `wanted()` bytes at
/// `next()`, then `advance` by the count, until `complete()`.
class FrameAssembler {
 public:
  /// Bytes the part being read still needs: the 4-byte length, then the
  /// payload. 0 once the frame is complete.
  std::size_t wanted() const;
  char* next();
  /// Takes note of `n` bytes (at most `wanted()`) written at `next()`. A
  /// length above MAX_MESSAGE_BYTES fails with `invalid_data` "Message too
  /// large: <n> bytes" as soon as it is complete; no payload byte is wanted.
  [[nodiscard]] std::expected<void, util::IoError> advance(std::size_t n);
  bool complete() const { return have_length_ && got_ == payload_.size(); }
  /// Bytes taken so far and, once the length is known, the frame's size.
  std::size_t received() const { return have_length_ ? 4 + got_ : got_; }
  std::size_t expected_size() const { return have_length_ ? 4 + payload_.size() : 4; }
  /// `unexpected_eof` for a peer that ended the stream before the frame was whole.
  util::IoError ended_early() const;
  /// `timed_out` for a frame not whole within `limit`.
  util::IoError timed_out(std::chrono::milliseconds limit) const;
  /// The payload of a complete frame, checked to be UTF-8 (`invalid_data`
  /// naming where it goes wrong). Leaves the assembler empty.
  [[nodiscard]] std::expected<std::string, util::IoError> take_payload();

 private:
  char head_[4] = {};
  bool have_length_ = false;
  std::size_t got_ = 0;  ///< of the length field, then of the payload
  std::string payload_;
};

/// A received text split into its sender (empty when anonymous) and body.
struct PayloadParts {
  std::string reply_to;
  std::string body;
  bool operator==(const PayloadParts&) const = default;
};
/// Splits a text with no line feed after its body (what a spool drain hands
/// out): a text beginning with "__REPLY_TO__:" names its sender up to the
/// first line feed and the body is the rest. A sender line without a line
/// feed after it is no sender line: the text is the body of an anonymous
/// message.
PayloadParts split_sender_line(std::string_view text);
/// Splits a frame payload the way a sender composed it: the one line feed
/// after the body is dropped (when present), then the rest is split by
/// `split_sender_line`.
PayloadParts split_payload(std::string_view payload);

}  // namespace vurn::common
