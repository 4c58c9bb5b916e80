/*
 * Runs a child to completion over three close-on-exec pipes on POSIX and collects its output and
 * exit status. A single poll loop writes the input and reads both outputs until all three parent
 * ends are closed; only then is the child reaped, and only a normal exit sets exit_code.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/run_process.h"
#include "support/spawn_support.h"

namespace vurn::test {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  // O_CLOEXEC keeps other children from inheriting these ends; the dup2 onto 0, 1 and 2 in
  // launch_child gives the child copies without the flag.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::string& input, bool read_stdout) {
  ProcessResult result;
  // A child that exits without reading its input must not kill the caller.
  ::signal(SIGPIPE, SIG_IGN);

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;

  const auto started = launch_child(exe, args, ChildStdio{in.read, out.write, err.write});
  // The parent drops the child's ends whether or not the start worked; holding a write end here
  // would keep the reads below from ever seeing end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (!started) {
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    return result;
  }
  if (!read_stdout) close_fd(out.read);

  // Feed the input and drain both outputs together, so a child that fills
  // one pipe while we wait on another cannot stall.
  std::size_t written = 0;
  // With nothing to send, stdin is closed before the loop so the child sees end of input at once.
  if (input.empty()) close_fd(in.write);
  while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
    if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t w = ::write(in.write, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A hard write error, such as EPIPE from a child that closed its input (SIGPIPE is ignored
        // above), counts the input as sent so the write end is closed and the loop can end.
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written >= input.size()) close_fd(in.write);
        continue;
      }
      int& fd = fds[i].fd == out.read ? out.read : err.read;
      std::string& sink = fds[i].fd == out.read ? result.out : result.err;
      char buf[4096];
      // Zero bytes means the child closed that stream; its end is closed and leaves the poll set
      // on the next round.
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);

  const auto pid = static_cast<pid_t>(started->process);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::string& input) {
  return run(exe, args, input, true);
}

ProcessResult run_process_unread(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args, const std::string& input) {
  return run(exe, args, input, false);
}

}  // namespace vurn::test
