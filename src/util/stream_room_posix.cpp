#include "util/stream_room.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

namespace vurn::util {

bool stream_has_room(std::FILE* stream, std::size_t bytes) {
  const int fd = ::fileno(stream);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return true;
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return true;
  // A pipe that reports room can take PIPE_BUF bytes at once; more may need
  // several of its buffers.
  if (bytes > PIPE_BUF) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace vurn::util
