#pragma once
/// A socket address as the system takes and reports it, written and read
/// the same way on both platforms. Included only by net_posix.cpp and net_win32.cpp, after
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

/// Writes `address` into `ss` as the system takes it; answers its length.
inline socklen_t encode_socket_address(const SocketAddress& address, sockaddr_storage& ss) {
  ss = sockaddr_storage{};
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    std::memcpy(&a->sin6_addr, address.ip.data(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(address.port);
  std::memcpy(&a->sin_addr, address.ip.data(), 4);
  return sizeof *a;
}

/// 127.0.0.1 on a port the system chooses.
inline constexpr SocketAddress kLoopbackAnyPort{.ip = {127, 0, 0, 1}};

}  // namespace vurn::util::net_detail
