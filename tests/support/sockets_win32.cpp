/*
 * Reads the socket's handle flags, treating a failed query as not inheritable by child processes.
 */
#include <winsock2.h>
#include <windows.h>

#include "support/sockets.h"

namespace vurn::test {

bool inheritable(const util::Socket& socket) {
  DWORD flags = 0;
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native())), &flags))
    return false;
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace vurn::test
