/*
 * Carries out net.h's loopback socket calls with Winsock. Winsock is started once per process,
 * inside make_socket, which the listener and connect paths use, and every socket is kept from
 * being inherited by child processes. Streams stay in blocking mode: read_available turns
 * non-blocking around one recv, connect_to only around the connect, and write_all relies on
 * SO_SNDTIMEO and chunked sends while WSAPoll waits out a stall deadline that each transfer
 * renews. Winsock and system codes become IoError of kind other, with text from FormatMessageW.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "util/net.h"
#include "util/socket_address.h"
#include "util/wide.h"

namespace vurn::util {
namespace {

using Clock = std::chrono::steady_clock;

IoError os_error(int code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buf, which LocalFree below releases;
  // the cast is how that mode takes the pointer's address.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // narrow turns the UTF-16 message into UTF-8.
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a line break; it is stripped so the text fits on one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // A code with no system message still gets a readable text.
  if (text.empty()) text = "Windows socket error";
  return {IoErrorKind::other, fmt::format("{} (os error {})", text, code)};
}

// Winsock reports failures through WSAGetLastError, not errno, so callers invoke this right after
// the failing call, before another call can overwrite the code.
IoError last_error() { return os_error(WSAGetLastError()); }

// Winsock is started on the first socket operation, once per process.
bool winsock_ready(IoError& error) {
  // The function-local static runs WSAStartup once, even across threads; a failure is kept and
  // reported on every later call, never retried.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly, not through WSAGetLastError.
  if (rc != 0) error = os_error(rc);
  return rc == 0;
}

// INVALID_SOCKET has all bits set and becomes -1 as intptr_t, which is the same as
// Socket::invalid.
SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }

void no_inherit(SOCKET s) {
  // Clears the inherit flag for sockets made without WSA_FLAG_NO_HANDLE_INHERIT and for accepted
  // sockets.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// A TCP socket that child processes do not inherit. Systems without
// WSA_FLAG_NO_HANDLE_INHERIT refuse the flag; the handle flag is cleared
// afterwards instead.
std::expected<Socket, IoError> make_socket(int family) {
  IoError error{IoErrorKind::other, {}};
  if (!winsock_ready(error)) return std::unexpected(error);
  // WSA_FLAG_OVERLAPPED gives the same attribute that plain socket() sets by default.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    no_inherit(s);
  }
  return Socket(static_cast<Socket::Native>(s));
}

int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up turns 1.2 ms left into a 2 ms wait, so a wait never ends early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// 1: ready (or in trouble, which the next call reports), 0: deadline passed,
// -1: the wait failed.
int poll_until(SOCKET s, short events, Clock::time_point deadline) {
  for (;;) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    // The time left is worked out again on each pass, so looping never stretches the deadline.
    const int r = WSAPoll(&p, 1, ms_until(deadline));
    if (r > 0) return 1;
    if (r < 0) return -1;
    // WSAPoll returning 0 before the deadline, through rounding, loops to wait out the rest.
    if (Clock::now() >= deadline) return 0;
  }
}

long long ms_count(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

std::chrono::milliseconds at_least_zero(std::chrono::milliseconds d) {
  return d < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : d;
}

bool set_blocking(SOCKET s, bool blocking) {
  // FIONBIO takes nonzero for non-blocking, hence the inverted value.
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// The largest piece handed to one send call, so a peer that stops reading is
// noticed within about one stall limit.
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

void Socket::reset(Native handle) {
  // Closes the socket held, if any, then owns handle.
  if (handle_ != invalid) closesocket(static_cast<SOCKET>(handle_));
  handle_ = handle;
}

std::expected<Socket, IoError> bind_loopback_listener() {
  auto s = make_socket(AF_INET);
  // Passes the failed result on as it is.
  if (!s) return s;
  // No other socket may later bind the same port and take our connections.
  BOOL one = TRUE;
  setsockopt(sock_of(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
  sockaddr_storage a{};
  const socklen_t len = net_detail::encode_socket_address(net_detail::kLoopbackAnyPort, a);
  // On this and every later early return, the destructor closes the socket.
  if (bind(sock_of(*s), reinterpret_cast<const sockaddr*>(&a), len) != 0)
    return std::unexpected(last_error());
  // Up to 128 connections may queue before they are accepted.
  if (listen(sock_of(*s), 128) != 0) return std::unexpected(last_error());
  // Non-blocking, so that taking the connections already waiting never
  // blocks; `accept_connection` waits for itself.
  if (!set_blocking(sock_of(*s), false)) return std::unexpected(last_error());
  return s;
}

std::expected<SocketAddress, IoError> local_socket_address(const Socket& socket) {
  sockaddr_storage ss{};
  // Winsock's getsockname takes an int length, not socklen_t.
  int len = sizeof ss;
  if (getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  if (auto address = net_detail::decode_socket_address(ss)) return *address;
  return std::unexpected(os_error(WSAEAFNOSUPPORT));
}

bool wait_readable(const Socket& socket, int ms) {
  WSAPOLLFD p{};
  p.fd = sock_of(socket);
  p.events = POLLRDNORM;
  // POLLRDNORM is set on a listener when a connection waits, and on a stream when data waits; a
  // negative ms becomes 0.
  const int r = WSAPoll(&p, 1, ms < 0 ? 0 : ms);
  // A hang-up or an error alone reads as not readable here, unlike in wait_any_readable.
  return r > 0 && (p.revents & POLLRDNORM) != 0;
}

std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int ms) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = sock_of(*sockets[i]);
    fds[i].events = POLLRDNORM;
  }
  std::vector<bool> ready(sockets.size(), false);
  const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms < 0 ? 0 : ms);
  // SOCKET_ERROR or a time-out leaves all flags false.
  if (r <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // POLLHUP and POLLERR count, so a peer's end or a failure is reported and the next read sees
    // it.
    ready[i] = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

std::expected<std::optional<Socket>, IoError> accept_waiting(const Socket& listener) {
  for (;;) {
    // On the non-blocking listener this returns at once.
    const SOCKET s = accept(sock_of(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // accept has no flag against inheritance, so the flag is cleared afterwards.
      no_inherit(s);
      // The socket is owned from here on, so the failure path below closes it.
      Socket conn(static_cast<Socket::Native>(s));
      // An accepted socket takes the listener's non-blocking mode.
      if (!set_blocking(s, true)) return std::unexpected(last_error());
      return std::optional<Socket>(std::move(conn));
    }
    const int err = WSAGetLastError();
    // A connection reset before it was taken is simply gone.
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    // WSAEWOULDBLOCK from the non-blocking listener means no connection waits.
    if (err == WSAEWOULDBLOCK) return std::optional<Socket>();
    return std::unexpected(os_error(err));
  }
}

std::expected<Socket, IoError> accept_connection(const Socket& listener) {
  for (;;) {
    auto conn = accept_waiting(listener);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (*conn) return std::move(**conn);
    WSAPOLLFD p{};
    p.fd = sock_of(listener);
    p.events = POLLRDNORM;
    // Waits without a limit, then loops to accept; any failed wait, an interrupted one included,
    // ends the call.
    if (WSAPoll(&p, 1, -1) < 0) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, IoError> read_available(const Socket& socket, char* out,
                                                   std::size_t size) {
  if (size == 0) return 0;
  const SOCKET h = sock_of(socket);
  // Non-blocking for this one call only; every other use of the socket blocks.
  if (!set_blocking(h, false)) return std::unexpected(last_error());
  // recv takes an int length, so at most INT_MAX bytes are asked for; the caller just sees a
  // shorter count.
  const int n = recv(h, out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  // The error code is read before set_blocking runs, because its ioctlsocket call could overwrite
  // WSAGetLastError.
  const int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  // Blocking mode is restored whatever recv returned.
  set_blocking(h, true);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return std::unexpected(IoError{IoErrorKind::unexpected_eof, "end of stream"});
  // Would-block or an interrupted call means nothing is there yet.
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return 0;
  return std::unexpected(os_error(err));
}

std::expected<Socket, IoError> connect_to(const SocketAddress& address,
                                          std::chrono::milliseconds timeout) {
  timeout = at_least_zero(timeout);
  sockaddr_storage ss{};
  const socklen_t len = net_detail::encode_socket_address(address, ss);
  // The family comes from the encoded address, so an IPv6 SocketAddress gets an IPv6 socket.
  auto s = make_socket(ss.ss_family);
  if (!s) return s;
  const SOCKET h = sock_of(*s);
  // Non-blocking only for the connect, so the wait below keeps to timeout.
  if (!set_blocking(h, false)) return std::unexpected(last_error());
  if (connect(h, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // A non-blocking connect still in progress answers WSAEWOULDBLOCK; any other code fails at
    // once.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    // select, not WSAPoll: older WSAPoll never reports a refused connection.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(h, &writable);
    FD_SET(h, &failed);
    const auto ms = timeout.count();
    // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument. A failed connect is signalled in the failed set, a
    // successful one in the writable set.
    const int r = select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return std::unexpected(last_error());
    if (r == 0)
      return std::unexpected(IoError{
          IoErrorKind::timed_out, fmt::format("connect timed out after {} ms", ms_count(timeout))});
    int err = 0;
    int err_len = sizeof err;
    if (getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) != 0)
      err = WSAGetLastError();
    // A socket in the failed set whose SO_ERROR reads 0 still counts as refused.
    if (err == 0 && FD_ISSET(h, &failed)) err = WSAECONNREFUSED;
    if (err != 0) return std::unexpected(os_error(err));
  }
  // The header promises a blocking socket.
  if (!set_blocking(h, true)) return std::unexpected(last_error());
  return s;
}

std::expected<void, IoError> shutdown_send(const Socket& socket) {
  // SD_SEND ends only the sending side, so the peer reads the end while this side can still read.
  if (shutdown(sock_of(socket), SD_SEND) == 0) return {};
  return std::unexpected(last_error());
}

void set_reset_on_close(const Socket& socket, bool on) {
  linger l{};
  // l_onoff 1 with l_linger 0 makes closesocket reset the connection; l_onoff 0 restores an
  // ordinary close.
  l.l_onoff = on ? 1 : 0;
  l.l_linger = 0;
  (void)setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                   sizeof l);
}

bool socket_error_pending(const Socket& socket) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(sock_of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return true;
  return err != 0;
}

std::expected<void, IoError> write_all(const Socket& socket, std::string_view data,
                                       std::chrono::milliseconds stall_limit) {
  stall_limit = at_least_zero(stall_limit);
  const SOCKET h = sock_of(socket);
  // A send that cannot hand over its piece within the limit fails rather
  // than blocking for good.
  const DWORD send_timeout =
      static_cast<DWORD>(std::clamp<long long>(ms_count(stall_limit), 1, INT_MAX));
  // Winsock reads an SO_SNDTIMEO of zero as no limit, hence the clamp to at least 1 ms; once it
  // runs out, send fails with WSAETIMEDOUT.
  setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
             sizeof send_timeout);
  // Built once; both a poll time-out and a send time-out report it.
  const IoError stalled{
      IoErrorKind::timed_out,
      fmt::format("write timed out: the peer took no data for {} ms", ms_count(stall_limit))};
  auto deadline = Clock::now() + stall_limit;
  while (!data.empty()) {
    const int r = poll_until(h, POLLWRNORM, deadline);
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::unexpected(stalled);
    // Sends at most kChunk (65536) bytes at a time. For example, 300000 bytes go in pieces of
    // 65536 four times and then 37856, each piece renewing the deadline.
    const int n = send(h, data.data(), static_cast<int>(std::min(data.size(), kChunk)), 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err == WSAETIMEDOUT) return std::unexpected(stalled);
      // Interrupted or would-block sends retry through poll against the same deadline.
      if (err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
      return std::unexpected(os_error(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // Only progress renews the deadline.
    deadline = Clock::now() + stall_limit;
  }
  return {};
}

std::expected<void, IoError> read_exact(const Socket& socket, char* out, std::size_t size,
                                        std::chrono::milliseconds stall_limit) {
  stall_limit = at_least_zero(stall_limit);
  const SOCKET h = sock_of(socket);
  auto deadline = Clock::now() + stall_limit;
  std::size_t got = 0;
  // A size of 0 succeeds at once without touching the socket.
  while (got < size) {
    const int r = poll_until(h, POLLRDNORM, deadline);
    if (r < 0) return std::unexpected(last_error());
    if (r == 0)
      return std::unexpected(
          IoError{IoErrorKind::timed_out,
                  fmt::format("read timed out: no data for {} ms after {} of {} bytes",
                              ms_count(stall_limit), got, size)});
    const int n =
        recv(h, out + got, static_cast<int>(std::min<std::size_t>(size - got, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
      return std::unexpected(os_error(err));
    }
    // With bytes still asked for, a result of 0 means the peer ended the stream in order.
    if (n == 0)
      return std::unexpected(IoError{IoErrorKind::unexpected_eof,
                                     fmt::format("end of stream after {} of {} bytes", got, size)});
    got += static_cast<size_t>(n);
    // Each piece received restarts the stall limit, so only a gap with no bytes at all times out.
    deadline = Clock::now() + stall_limit;
  }
  return {};
}

}  // namespace vurn::util
