/*
 * Builds a connected loopback socket pair by binding, reading the bound address, connecting and
 * accepting, turning any failed step into an exception.
 */
#include "support/sockets.h"

#include <stdexcept>
#include <string>

namespace vurn::test {
namespace {

// Unwraps a result, or throws with the step's name in front of the error message.
template <typename T>
T take(std::expected<T, util::IoError> r, const char* step) {
  if (!r) throw std::runtime_error(std::string(step) + ": " + r.error().message);
  return std::move(*r);
}

}  // namespace

SocketPair connected_pair() {
  SocketPair pair;
  pair.listener = take(util::bind_loopback_listener(), "bind");
  const std::string address = take(util::local_address(pair.listener), "local address");
  pair.client = take(util::connect_to(address, std::chrono::seconds(5)), "connect");
  pair.server = take(util::accept_connection(pair.listener), "accept");
  return pair;
}

}  // namespace vurn::test
