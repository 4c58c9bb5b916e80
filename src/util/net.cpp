/*
 * Reads and writes numeric socket addresses, "a.b.c.d:port" or "[ipv6]:port", with hand-written
 * parsers that refuse any other form, and builds small helpers on the socket calls.
 * parse_socket_address fills the first four or sixteen ip bytes of a SocketAddress, and to_string
 * turns one back into text the parser accepts.
 */
#include "util/net.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vurn::util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad, each part 0-255 in decimal without a leading zero.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n]) && n < 3) value = value * 10 + unsigned(s[n++] - '0');
    // At most three digits are read, so "256" fails on value, "01" on the leading zero, and "1234"
    // on the digit still following, checked next.
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    if (n < s.size() && is_digit(s[n])) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Colon-separated hex groups; the last may be a dotted quad when
// `allow_ipv4_tail` (it stands for two groups). Appends to groups[count].
bool parse_groups(std::string_view s, bool allow_ipv4_tail, std::uint16_t* groups, int& count) {
  for (;;) {
    const size_t colon = s.find(':');
    const std::string_view piece = s.substr(0, colon);
    // Only the last piece, with no colon after it, may be a dotted quad; it fills two groups, so
    // at most six may come before it.
    if (colon == std::string_view::npos && allow_ipv4_tail &&
        piece.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (count > 6 || !parse_ipv4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      return true;
    }
    // An empty piece fails, so a colon at either end of the text given is refused.
    if (piece.empty() || piece.size() > 4 || count >= 8) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + unsigned(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool parse_ipv6(std::string_view s, std::uint8_t* out) {
  std::uint16_t head[8], tail[8];
  int nhead = 0, ntail = 0;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::" there must be exactly eight groups, a dotted quad counting as two.
    if (!parse_groups(s, true, head, nhead) || nhead != 8) return false;
  } else {
    const std::string_view before = s.substr(0, gap), after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    // The groups before "::" may not end in a dotted quad.
    if (!before.empty() && !parse_groups(before, false, head, nhead)) return false;
    if (!after.empty() && !parse_groups(after, true, tail, ntail)) return false;
    // "::" stands for at least one zero group: "1::2" gives head 1 and tail 2, and all becomes
    // 1,0,0,0,0,0,0,2.
    if (nhead + ntail > 7) return false;
  }
  std::uint16_t all[8] = {};
  for (int i = 0; i < nhead; ++i) all[i] = head[i];
  for (int i = 0; i < ntail; ++i) all[8 - ntail + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
  }
  return true;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  // Leading zeros pass, so "080" is port 80; the check after each digit stops a long digit run
  // before value can wrap.
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress addr;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The port must follow "]:" directly; an empty port then fails in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    addr.v6 = true;
    if (!parse_ipv6(text.substr(1, close - 1), addr.ip.data()) ||
        !parse_port(text.substr(close + 2), addr.port))
      return std::nullopt;
    return addr;
  }
  // The first colon splits, so an unbracketed IPv6 text such as "::1:80" fails in parse_ipv4 on
  // the empty part before it.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!parse_ipv4(text.substr(0, colon), addr.ip.data()) ||
      !parse_port(text.substr(colon + 1), addr.port))
    return std::nullopt;
  return addr;
}

std::string to_string(const SocketAddress& address) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  if (address.v6) {
    out += '[';
    for (int g = 0; g < 8; ++g) {
      if (g > 0) out += ':';
      const unsigned value = unsigned(address.ip[2 * g]) << 8 | address.ip[2 * g + 1];
      // Leading zeros of a group are dropped but its last digit is always printed; zero runs are
      // never shortened, so ::1 prints as [0:0:0:0:0:0:0:1].
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
          out += hex[digit];
          started = true;
        }
      }
    }
    out += ']';
  } else {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(address.ip[i]);
    }
  }
  out += ':';
  out += std::to_string(address.port);
  return out;
}

std::expected<std::uint16_t, IoError> local_port(const Socket& socket) {
  const auto a = local_socket_address(socket);
  if (!a) return std::unexpected(a.error());
  return a->port;
}

std::expected<std::string, IoError> local_address(const Socket& socket) {
  const auto a = local_socket_address(socket);
  if (!a) return std::unexpected(a.error());
  return to_string(*a);
}

std::expected<Socket, IoError> connect_to(std::string_view address,
                                          std::chrono::milliseconds timeout) {
  const auto parsed = parse_socket_address(address);
  // Text that does not parse fails as invalid_address before any connection is tried.
  if (!parsed)
    return std::unexpected(IoError{IoErrorKind::invalid_address, "invalid socket address syntax"});
  return connect_to(*parsed, timeout);
}

void reset_connection(Socket& socket) {
  if (!socket.valid()) return;
  set_reset_on_close(socket, true);
  socket.close();
}

// Decides from one-byte reads: a byte means answered, end of stream means ended unless an error is
// pending, then reset; any other read failure means reset, and still_open once limit passes with
// nothing read.
PeerEnd await_peer_end(const Socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Socket* const one[] = {&socket};
  for (;;) {
    char byte;
    const auto n = read_available(socket, &byte, 1);
    if (!n) {
      if (n.error().kind != IoErrorKind::unexpected_eof) return PeerEnd::reset;
      // A peer that went away after its orderly end resets the connection;
      // the end was read first, the reset waits as the socket's error.
      return socket_error_pending(socket) ? PeerEnd::reset : PeerEnd::ended;
    }
    if (*n > 0) return PeerEnd::answered;
    // Rounded up, so a remaining 0.4 ms counts as 1 and is still waited for rather than ending as
    // still_open.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait below lasts at most 1000 ms before the read is tried again.
    if (left.count() <= 0) return PeerEnd::still_open;
    // The peer's end may show as a hang-up rather than as data to read.
    (void)wait_any_readable(one, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

}  // namespace vurn::util
