#pragma once
/// Loopback TCP sockets: a listener, one accepted or connected stream, and
/// reads and writes that give up when the peer stops making progress.
/// Every socket made here is closed in child processes (never inherited).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"

namespace vurn::util {

/// An open socket, closed when the owner goes away. Move-only.
class Socket {
 public:
  /// The operating system's handle type, wide enough for both platforms.
  using Native = std::intptr_t;
  static constexpr Native invalid = -1;

  Socket() = default;
  explicit Socket(Native handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  bool valid() const { return handle_ != invalid; }
  Native native() const { return handle_; }
  /// Gives up ownership without closing.
  Native release() {
    const Native h = handle_;
    handle_ = invalid;
    return h;
  }
  /// Closes the socket now (a no-op when it is not open).
  void close() { reset(); }

 private:
  void reset(Native handle = invalid);
  Native handle_ = invalid;
};

/// A numeric socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
struct SocketAddress {
  bool v6 = false;
  /// Network byte order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
};

/// Parses `text` as a numeric socket address (no host names, no look-ups);
/// nothing when it is not one.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// A TCP listener bound to 127.0.0.1 on a port the system chooses.
[[nodiscard]] std::expected<Socket, IoError> bind_loopback_listener();

/// The text form of `address`: "a.b.c.d:port", or "[h:h:h:h:h:h:h:h]:port"
/// with every IPv6 group written out; `parse_socket_address` reads it back.
std::string to_string(const SocketAddress& address);

/// The address a bound or connected socket is on.
[[nodiscard]] std::expected<SocketAddress, IoError> local_socket_address(const Socket& socket);

/// The port a bound or connected socket is on.
[[nodiscard]] std::expected<std::uint16_t, IoError> local_port(const Socket& socket);

/// The address a bound or connected socket is on as text; for the loopback
/// listener "127.0.0.1:<port>".
[[nodiscard]] std::expected<std::string, IoError> local_address(const Socket& socket);

/// One wait of at most `ms` milliseconds (negative counts as 0) for `socket`
/// to become readable for normal data; for a listener that means a
/// connection is waiting. A time-out or an error is "not readable".
bool wait_readable(const Socket& socket, int ms);

/// One wait of at most `ms` milliseconds (negative counts as 0) for any of
/// `sockets`: a listener is ready once a connection waits, a stream once
/// data, its end or an error is there to read. One flag per socket, in
/// order; all false after a time-out, an interrupted wait or an error.
std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int ms);

/// Accepts one connection from `listener` (blocks when none is waiting).
[[nodiscard]] std::expected<Socket, IoError> accept_connection(const Socket& listener);

/// Accepts a connection that already waits on `listener` without blocking;
/// nothing when none waits. The socket is blocking, as `accept_connection`'s.
[[nodiscard]] std::expected<std::optional<Socket>, IoError> accept_waiting(const Socket& listener);

/// Reads what has already arrived on a stream, at most `size` bytes, without
/// waiting: the count, 0 when nothing is there yet. The peer having ended
/// the stream fails with `IoErrorKind::unexpected_eof`.
[[nodiscard]] std::expected<std::size_t, IoError> read_available(const Socket& socket, char* out,
                                                                 std::size_t size);

/// Connects to `address`, giving up after `timeout`. The socket returned is
/// blocking. A refused connection fails at once.
[[nodiscard]] std::expected<Socket, IoError> connect_to(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout);

/// Like the above for an address text; a text that is not a numeric socket
/// address fails with `IoErrorKind::invalid_address` before any connection.
[[nodiscard]] std::expected<Socket, IoError> connect_to(std::string_view address,
                                                        std::chrono::milliseconds timeout);

/// Ends the sending side of a stream: the peer reads the end of it.
[[nodiscard]] std::expected<void, IoError> shutdown_send(const Socket& socket);

/// With `on`, closing `socket` resets the connection (the peer reads a reset,
/// not an orderly end), and so does the close the system makes when the
/// process ends without closing it. Off again: an ordinary close.
void set_reset_on_close(const Socket& socket, bool on);

/// Resets the connection and closes the socket.
void reset_connection(Socket& socket);

/// True when the socket holds an error not yet reported, such as a reset
/// that arrived after the peer's orderly end. Asking clears it.
bool socket_error_pending(const Socket& socket);

/// How a peer answered after the last write, as `await_peer_end` saw it.
enum class PeerEnd {
  /// It ended its sending side in order, having sent nothing.
  ended,
  /// It reset the connection, before or after ending its side.
  reset,
  /// It sent data.
  answered,
  /// Nothing within the time allowed.
  still_open,
};

/// After the last write, with the sending side still open: waits at most
/// `limit` for the peer to end its side or reset the connection. A reset
/// that follows an orderly end before this returns counts as a reset.
PeerEnd await_peer_end(const Socket& socket, std::chrono::milliseconds limit);

/// Writes all of `data`. Fails with `IoErrorKind::timed_out` when the peer
/// takes none of it for `stall_limit`.
[[nodiscard]] std::expected<void, IoError> write_all(const Socket& socket, std::string_view data,
                                                     std::chrono::milliseconds stall_limit);

/// Reads exactly `size` bytes into `out`. The peer ending the stream first
/// fails with `IoErrorKind::unexpected_eof`; no byte arriving for
/// `stall_limit` fails with `IoErrorKind::timed_out`.
[[nodiscard]] std::expected<void, IoError> read_exact(const Socket& socket, char* out,
                                                      std::size_t size,
                                                      std::chrono::milliseconds stall_limit);

}  // namespace vurn::util
