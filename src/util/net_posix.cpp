/*
 * Carries out the loopback socket calls of net.h with POSIX sockets and poll. Sockets are opened
 * non-blocking and close-on-exec, and a connected stream is switched back to blocking. The timed
 * reads and writes pass MSG_DONTWAIT on each call and wait in poll_until against a deadline that
 * each transfer moves forward. Addresses go to and from sockaddr_storage through the net_detail
 * encode and decode helpers. System failures become IoError of kind other through os_error, while
 * stalls and early ends get timed_out and unexpected_eof.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "util/net.h"
#include "util/socket_address.h"

namespace vurn::util {
namespace {

using Clock = std::chrono::steady_clock;

// Turns an errno value into the system's message with the code appended, as "<message> (os error
// N)", always of kind other.
IoError os_error(int code) {
  return {IoErrorKind::other,
          fmt::format("{} (os error {})", std::system_category().message(code), code)};
}

// Socket stores the descriptor widened to intptr_t; this narrows it back to the int that the
// system calls take.
int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

// Milliseconds left until `deadline` for poll, rounded up so a wait never
// ends before the deadline, and capped to what poll takes.
int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up turns 1.2 ms left into a 2 ms wait, so poll never returns with time still left and
  // spins on a zero timeout.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` reports one of `events` or something wrong with it.
// 1: ready, 0: deadline passed, -1: poll failed (errno set).
int poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each pass, so an EINTR retry or an early wake never
    // stretches the overall deadline.
    const int r = ::poll(&p, 1, ms_until(deadline));
    // Any revents counts, including POLLERR or POLLHUP, which poll reports even when they are not
    // asked for; the send or recv that follows then reports the actual error.
    if (r > 0) return 1;
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // woke a little early; wait out the rest
    }
    // A signal interrupting the wait retries; any other failure leaves errno for the caller's
    // os_error.
    if (errno != EINTR) return -1;
  }
}

// Gives the count as long long, so the messages print it the same whatever type the duration uses.
long long ms_count(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

// A negative limit becomes zero: the deadline is then now, and poll_until makes one zero-time
// poll, so a socket already ready still succeeds.
std::chrono::milliseconds at_least_zero(std::chrono::milliseconds d) {
  return d < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : d;
}

}  // namespace

// Closes the descriptor held, if any, then owns handle; the default argument makes reset() a plain
// close.
void Socket::reset(Native handle) {
  if (handle_ != invalid) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

std::expected<Socket, IoError> bind_loopback_listener() {
  // Non-blocking, so that taking the connections already waiting never
  // blocks; `accept_connection` waits for itself.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // socket() returns -1 on failure, the same value as Socket::invalid, so valid() catches it.
  if (!s.valid()) return std::unexpected(os_error(errno));
  sockaddr_storage a{};
  // The system chooses the port; callers read it back afterwards with local_port or local_address.
  const socklen_t len = net_detail::encode_socket_address(net_detail::kLoopbackAnyPort, a);
  // On this and every later early return, the destructor of s closes the half-set-up socket.
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&a), len) != 0)
    return std::unexpected(os_error(errno));
  // Up to 128 connections may queue before they are accepted.
  if (::listen(fd_of(s), 128) != 0) return std::unexpected(os_error(errno));
  return s;
}

std::expected<SocketAddress, IoError> local_socket_address(const Socket& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(os_error(errno));
  // The decode helper yields nothing for a family it does not handle, which is reported as
  // EAFNOSUPPORT.
  if (auto address = net_detail::decode_socket_address(ss)) return *address;
  return std::unexpected(os_error(EAFNOSUPPORT));
}

bool wait_readable(const Socket& socket, int ms) {
  pollfd p{fd_of(socket), POLLIN | POLLRDNORM, 0};
  const int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  // Only the readable bits count, so POLLHUP or POLLERR alone reads as not readable, unlike in
  // wait_any_readable.
  return r > 0 && (p.revents & (POLLIN | POLLRDNORM)) != 0;
}

std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int ms) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const Socket* s : sockets) fds.push_back(pollfd{fd_of(*s), POLLIN, 0});
  std::vector<bool> ready(sockets.size(), false);
  // A negative ms becomes 0, a pure check that does not wait.
  const int r = ::poll(fds.data(), fds.size(), ms < 0 ? 0 : ms);
  // A time-out or a failed poll, EINTR included, gives all false and is not retried.
  if (r <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // POLLHUP and POLLERR count, so a stream whose peer ended or failed is reported, and the next
    // read sees the end or the error.
    ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::expected<std::optional<Socket>, IoError> accept_waiting(const Socket& listener) {
  for (;;) {
    // accept4 sets close-on-exec in the same call; on Linux the new socket does not take
    // O_NONBLOCK from the listener, so it is blocking.
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    // A connection reset before it was taken is simply gone.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // EAGAIN from the non-blocking listener means no connection waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return std::unexpected(os_error(errno));
  }
}

std::expected<Socket, IoError> accept_connection(const Socket& listener) {
  for (;;) {
    auto conn = accept_waiting(listener);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (*conn) return std::move(**conn);
    // Waits without a limit until a connection waits, then loops to take it. If another taker gets
    // there first, accept_waiting yields nothing and the loop waits again.
    pollfd p{fd_of(listener), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<std::size_t, IoError> read_available(const Socket& socket, char* out,
                                                   std::size_t size) {
  // recv with size 0 would return 0, the same as the end of the stream, so this case is answered
  // before the call.
  if (size == 0) return 0;
  for (;;) {
    // MSG_DONTWAIT makes only this call non-blocking and leaves the socket's mode unchanged.
    const ssize_t n = ::recv(fd_of(socket), out, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // With size above 0, a result of 0 means the peer ended the stream in order.
    if (n == 0) return std::unexpected(IoError{IoErrorKind::unexpected_eof, "end of stream"});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(os_error(errno));
  }
}

std::expected<Socket, IoError> connect_to(const SocketAddress& address,
                                          std::chrono::milliseconds timeout) {
  // The deadline is fixed before the socket is made, so the whole call counts against timeout.
  const auto deadline = Clock::now() + at_least_zero(timeout);
  sockaddr_storage ss{};
  const socklen_t len = net_detail::encode_socket_address(address, ss);
  // The family comes from the encoded address, so an IPv6 SocketAddress gets an IPv6 socket.
  Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(os_error(errno));
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // A non-blocking connect answers EINPROGRESS, and EINTR also leaves the connection in
    // progress, so both wait for the socket to become writable.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    // A refused connection also wakes the poll, so a refusal fails at once and does not wait out
    // the timeout; SO_ERROR below tells success from failure.
    const int r = poll_until(fd_of(s), POLLOUT, deadline);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0)
      return std::unexpected(
          IoError{IoErrorKind::timed_out,
                  fmt::format("connect timed out after {} ms", ms_count(at_least_zero(timeout)))});
    int err = 0;
    socklen_t err_len = sizeof err;
    // SO_ERROR holds the connect's result; if getsockopt itself fails, its errno is reported
    // instead.
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return std::unexpected(os_error(err));
  }
  // Clears O_NONBLOCK because the header promises a blocking socket; write_all and read_exact
  // still pass MSG_DONTWAIT on each call.
  const int flags = ::fcntl(fd_of(s), F_GETFL);
  if (flags < 0 || ::fcntl(fd_of(s), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error(errno));
  return s;
}

std::expected<void, IoError> shutdown_send(const Socket& socket) {
  if (::shutdown(fd_of(socket), SHUT_WR) == 0) return {};
  return std::unexpected(os_error(errno));
}

void set_reset_on_close(const Socket& socket, bool on) {
  // l_onoff 1 with l_linger 0 makes close send a reset and drop unsent data; l_onoff 0 restores an
  // ordinary close.
  const linger l{on ? 1 : 0, 0};
  (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool socket_error_pending(const Socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  // If getsockopt itself fails, that counts as an error pending.
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return true;
  return err != 0;
}

std::expected<void, IoError> write_all(const Socket& socket, std::string_view data,
                                       std::chrono::milliseconds stall_limit) {
  stall_limit = at_least_zero(stall_limit);
  auto deadline = Clock::now() + stall_limit;
  while (!data.empty()) {
    // Waits for send-buffer space before each send; the deadline limits a stall, not the whole
    // write.
    const int r = poll_until(fd_of(socket), POLLOUT, deadline);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0)
      return std::unexpected(IoError{
          IoErrorKind::timed_out,
          fmt::format("write timed out: the peer took no data for {} ms", ms_count(stall_limit))});
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that ends the
    // process; MSG_DONTWAIT keeps send from blocking past the deadline.
    const ssize_t n = ::send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // If the space is gone again after poll reported it, the loop returns to poll with the
      // deadline unchanged.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // Only progress renews the deadline. For example, with a 200 ms limit each accepted piece
    // gives the rest a fresh 200 ms.
    deadline = Clock::now() + stall_limit;
  }
  return {};
}

std::expected<void, IoError> read_exact(const Socket& socket, char* out, std::size_t size,
                                        std::chrono::milliseconds stall_limit) {
  stall_limit = at_least_zero(stall_limit);
  auto deadline = Clock::now() + stall_limit;
  std::size_t got = 0;
  // A size of 0 succeeds at once without touching the socket.
  while (got < size) {
    const int r = poll_until(fd_of(socket), POLLIN, deadline);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0)
      return std::unexpected(
          IoError{IoErrorKind::timed_out,
                  fmt::format("read timed out: no data for {} ms after {} of {} bytes",
                              ms_count(stall_limit), got, size)});
    const ssize_t n = ::recv(fd_of(socket), out + got, size - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0)
      return std::unexpected(IoError{IoErrorKind::unexpected_eof,
                                     fmt::format("end of stream after {} of {} bytes", got, size)});
    got += static_cast<size_t>(n);
    // For example, with size 10 and a 100 ms limit, 4 bytes at 80 ms restart the wait. If nothing
    // more then comes within 100 ms, the call fails as timed out "after 4 of 10 bytes".
    deadline = Clock::now() + stall_limit;
  }
  return {};
}

}  // namespace vurn::util
