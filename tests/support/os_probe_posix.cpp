/*
 * Small OS probes for the POSIX build, so that spawn tests can check what a child inherited and
 * how it runs. Pipes come from plain pipe(), so both ends survive exec. Descriptors are counted by
 * listing /proc/self/fd. Process and session checks go straight to kill() and getsid().
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/os_probe.h"

namespace vurn::test {

LeakyPipe make_leaky_pipe() {
  int fds[2] = {-1, -1};
  // A failed pipe() returns the default {-1, -1}, so callers can spot it before they use the ends.
  if (::pipe(fds) != 0) return {};
  return {fds[0], fds[1]};
}

void close_handle(Handle h) { ::close(static_cast<int>(h)); }

bool reads_eof(Handle read_end) {
  char c;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(read_end), &c, 1);
    // A signal that interrupts the read starts it again. Any other error, like a byte that
    // arrives, makes the result false.
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// F_GETFD fails only when the number names no open descriptor, so the flags themselves are
// ignored.
bool handle_is_open(Handle h) { return ::fcntl(static_cast<int>(h), F_GETFD) != -1; }

int open_handle_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // While it lists, the iterator holds /proc/self/fd open, and that descriptor shows up once in
  // its own listing.
  return n - 1;  // the iterator's own descriptor
}

int extra_descriptor_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    if (fd > 2) ++n;
  }
  return n - 1;
}

// Restores the default action, so a segfault ends the process with SIGSEGV status rather than
// running any installed handler.
void prepare_to_crash() { ::signal(SIGSEGV, SIG_DFL); }

bool process_alive(std::uint32_t pid) {
  // Signal 0 only checks the target. EPERM means the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool leads_own_session() { return ::getsid(0) == ::getpid(); }

std::int64_t session_id() { return ::getsid(0); }

bool std_streams_are_null() {
  struct stat null_st;
  if (::stat("/dev/null", &null_st) != 0) return false;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    // Each standard stream must be a character device with the same device number as /dev/null.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) {
      return false;
    }
  }
  return true;
}

bool under_wine() { return false; }

}  // namespace vurn::test
