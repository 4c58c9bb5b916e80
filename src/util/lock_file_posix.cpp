/*
 * Takes LockFile's lock with flock: the file is opened, created with mode 0644 when missing, and a
 * non-blocking exclusive lock is retried every 5 ms until it is taken, another error occurs or the
 * deadline passes; every failure after the open closes the descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/lock_file.h"

namespace vurn::util {

std::expected<LockFile, std::error_code> LockFile::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds timeout) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockFile(fd);
    const int err = errno;
    // EINTR counts as busy, like EWOULDBLOCK, and is retried.
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    // Checked after a try, so a zero timeout still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LockFile::release() noexcept {
  if (handle_ == kNone) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace vurn::util
