/*
 * Reads a /proc/<pid>/ file to its end in 4096-byte reads, retrying a read cut short by a signal;
 * an empty result counts as no file.
 */
#include "util/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vurn::util {

std::optional<std::string> read_proc_file(std::uint32_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  // O_CLOEXEC keeps the descriptor out of any program this process starts through exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vurn::util
