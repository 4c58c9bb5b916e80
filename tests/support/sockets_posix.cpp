/*
 * Reads the descriptor flags; a failed fcntl reads as not inheritable.
 */
#include <fcntl.h>

#include "support/sockets.h"

namespace vurn::test {

bool inheritable(const util::Socket& socket) {
  const int flags = ::fcntl(static_cast<int>(socket.native()), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace vurn::test
