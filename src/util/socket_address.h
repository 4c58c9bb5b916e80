#pragma once
/// A socket's own address as the system reports it, read the same way on
/// both platforms. Included only by net_posix.cpp and net_win32.cpp, after
/// the socket headers of their platform, which declare the types it reads.
#include <cstring>
#include <optional>

#include "util/net.h"

namespace vurn::util::net_detail {

/// The IPv4 or IPv6 address and port in `ss`; nothing for another family.
inline std::optional<SocketAddress> decode_socket_address(const sockaddr_storage& ss) {
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(out.ip.data(), &a->sin_addr, 4);
    out.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.v6 = true;
    std::memcpy(out.ip.data(), &a->sin6_addr, 16);
    out.port = ntohs(a->sin6_port);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace vurn::util::net_detail
