#pragma once
/// Socket fixtures: a connected pair over loopback and a look at handle flags.
#include "util/net.h"

namespace vurn::test {

/// A listener with one connection made to it and accepted.
struct SocketPair {
  util::Socket listener;
  util::Socket client;  ///< the connecting side
  util::Socket server;  ///< the accepted side
};

/// Binds a loopback listener, connects to it and accepts; throws (which fails
/// the test) on any error.
SocketPair connected_pair();

/// True when child processes would inherit the socket.
bool inheritable(const util::Socket& socket);

}  // namespace vurn::test
