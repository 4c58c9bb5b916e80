#pragma once
/// The inside of a `Subprocess`, shared by its platform-neutral half
/// (subprocess.cpp, wait_set.cpp: buffers, lines, the loops around a wait)
/// and its platform half (subprocess_posix.cpp, subprocess_win32.cpp:
/// starting, the one wait, killing). Nothing else includes it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/io_error.h"
#include "util/net.h"
#include "util/subprocess.h"

namespace vurn::util {

struct Subprocess::Impl {
  /// One output stream as the caller sees it.
  struct Received {
    /// Bytes from `head` on are read and not yet taken; the platform appends.
    std::string bytes;
    std::size_t head = 0;
    /// Bytes from `head` up to here hold no line feed.
    std::size_t scanned = 0;
    /// Nothing more will come (so for a stream that is no pipe).
    bool ended = true;
  };
  /// The platform's handles and pending operations (defined per platform).
  struct Native;

  Impl();
  ~Impl();

  Received& received(Output stream) { return stream == Output::out ? out : err; }

  Received out;
  Received err;
  /// Queued for standard input: bytes from `input_head` on are not yet
  /// handed to the system.
  std::string input;
  std::size_t input_head = 0;
  /// A write handed to the system has not completed yet (Windows).
  bool input_in_flight = false;
  /// Standard input is a pipe the caller still holds.
  bool input_open = false;
  /// Close standard input once everything queued is written.
  bool close_input = false;
  /// The child closed its end before taking everything; the rest was dropped.
  bool input_broken = false;
  std::uint32_t pid = 0;
  /// Set once the child has been seen to end.
  std::optional<std::int32_t> status;
  /// A wait set has reported the end.
  bool end_reported = false;
  std::unique_ptr<Native> native;
};

namespace subprocess_detail {

/// What one wait changed for a child (bits).
enum Change : unsigned {
  output = 1,  ///< new bytes or an ended stream
  exited = 2,  ///< the child was seen to end
  input = 4,   ///< queued input went out, or the input was closed
};

/// Starts a child as `Subprocess::start` describes.
[[nodiscard]] std::expected<std::unique_ptr<Subprocess::Impl>, std::string> start(
    const SubprocessOptions& options);

/// Waits once over `children` and `sockets` until at least one change or
/// readable socket, or the deadline; first does, without waiting, whatever
/// is possible already (a deadline already passed does only that). Fills
/// `changes` (one entry per child) and `readable` (one per socket).
[[nodiscard]] std::expected<void, IoError> wait_once(std::span<Subprocess::Impl* const> children,
                                                     std::span<const Socket* const> sockets,
                                                     Deadline deadline,
                                                     std::vector<unsigned>& changes,
                                                     std::vector<bool>& readable);

/// Starts a child as `Subprocess::start_detached` describes.
[[nodiscard]] std::expected<std::uint32_t, std::string> start_detached(
    const SubprocessOptions& options);

/// Ends the child at once when it has not been seen to end.
void kill(Subprocess::Impl& child);
/// Asks the child to end when it has not been seen to end.
void terminate(Subprocess::Impl& child);
/// `Subprocess::pass_on_stop` when the child has not been seen to end.
void pass_on_stop(Subprocess::Impl& child);

/// Closes the caller's end of an output pipe; the stream has ended.
void close_output(Subprocess::Impl& child, Output stream);

}  // namespace subprocess_detail
}  // namespace vurn::util
