/*
 * Implements HeldProcess on POSIX by holding a process descriptor where the kernel offers one, and
 * otherwise only the id, with `handle_` at -1. Waiting polls the descriptor, or else checks the id
 * and the process's stat file every 10 ms. Stopping and killing send SIGTERM or SIGKILL through
 * the descriptor, or by id. A move hands the descriptor over, so only one object closes it.
 */
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "util/held_process.h"
#include "util/proc_file.h"

namespace vurn::util {
namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  // With no syscall number known at build time, ENOSYS makes `open` fall back to the id alone.
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  (void)fd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Without a process descriptor: ended when the id names no process, or one
// that has ended and waits to be reaped.
bool ended_by_id(std::uint32_t pid) {
  // Signal 0 only tests the id, and any failure of it counts as ended.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  const auto stat = read_proc_file(pid, "stat");
  if (!stat) return false;
  // The command name may itself hold ')', so the last one is taken; the state letter sits two past
  // it, as in "12 (a) b) Z 1".
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

std::optional<HeldProcess> HeldProcess::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const int fd = pidfd_open(pid);
  if (fd >= 0) return HeldProcess(pid, fd);
  // Other errors, such as no such process, give nothing instead of the fallback.
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return std::nullopt;
  // A kernel without process descriptors: the id alone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return HeldProcess(pid, -1);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(other.pid_), handle_(std::exchange(other.handle_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool HeldProcess::wait_ended(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (handle_ >= 0) {
      // The descriptor reads as ready once the process has ended.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{static_cast<int>(handle_), POLLIN, 0};
      // Each poll waits at most 1000 ms and never less than 0, so a 2500 ms limit polls 1000,
      // 1000, then about 500.
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
      if (r > 0) return true;
      // A failed poll falls back to a single check by id.
      if (r < 0 && errno != EINTR) return ended_by_id(pid_);
    } else {
      if (ended_by_id(pid_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Clock::now() >= deadline) return false;
  }
}

bool HeldProcess::request_stop() const {
  if (handle_ >= 0) return pidfd_send(static_cast<int>(handle_), SIGTERM) == 0;
  return ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0;
}

void HeldProcess::kill() const {
  if (handle_ >= 0) {
    (void)pidfd_send(static_cast<int>(handle_), SIGKILL);
    return;
  }
  (void)::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace vurn::util
