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

/// How long a frame read or write waits for the peer to make any progress
/// before it gives up.
inline constexpr std::chrono::milliseconds FRAME_STALL_LIMIT{5000};

/// The payload for a body: "__REPLY_TO__:<reply_to>\n<body>\n", or
/// "<body>\n" when `reply_to` is empty. Nothing is escaped.
std::string format_payload(std::string_view reply_to, std::string_view body);

/// Writes one frame carrying `format_payload(reply_to, body)`. The payload is
/// not checked against MAX_MESSAGE_BYTES; one too long for the 32-bit length
/// field fails with `invalid_data` and nothing is written.
std::expected<void, util::IoError> write_message(
    const util::Socket& stream, std::string_view reply_to, std::string_view body,
    std::chrono::milliseconds stall_limit = FRAME_STALL_LIMIT);

/// Reads one frame and returns its payload whole (sender line and final line
/// break included). Read errors come back unchanged (`unexpected_eof` when the
/// peer closes early, `timed_out` when it stalls for `stall_limit`). A length
/// above MAX_MESSAGE_BYTES fails with `invalid_data` "Message too large: <n>
/// bytes" before any payload byte is read; a payload that is not UTF-8 fails
/// with `invalid_data` naming where it goes wrong.
std::expected<std::string, util::IoError> read_message(
    const util::Socket& stream, std::chrono::milliseconds stall_limit = FRAME_STALL_LIMIT);

}  // namespace vurn::common
