#pragma once
/// POSIX descriptors for starting children: an owned descriptor, and a pipe
/// whose ends can never be overwritten while a child's standard streams are
/// set up. Used by the POSIX sides of `subprocess` and `spawn` only.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace vurn::util {

/// A descriptor closed when its owner goes away; neither copied nor moved.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// Moves a close-on-exec descriptor above 0..2, so that setting up the
/// child's standard streams can never overwrite it.
inline int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

/// A pipe whose two ends are close-on-exec and numbered above 2.
inline bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(above_stdio(fds[0]));
  write_end.reset(above_stdio(fds[1]));
  return read_end.get() >= 0 && write_end.get() >= 0;
}

}  // namespace vurn::util
