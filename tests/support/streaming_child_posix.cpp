/*
 * POSIX side of the piped-child helpers. start_piped makes two close-on-exec pipes for the child's
 * standard output and error, and launches the child with -1 for input and the two write ends. It
 * then closes the parent's copies of the write ends. The other functions read from and close the
 * read ends, and kill and reap the process id held in PipedProcess.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/spawn_support.h"
#include "support/streaming_child.h"

namespace vurn::test {

std::optional<PipedProcess> start_piped(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps both ends out of any program this process later executes, so no stray
  // holder of a write end can delay end of file for the reader.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const auto started = launch_child(exe, args, ChildStdio{-1, out[1], err[1]});
  ::close(out[1]);
  ::close(err[1]);
  if (!started) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  return PipedProcess{out[0], err[0], started->process, started->pid};
}

std::size_t read_pipe(std::intptr_t end, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(end), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Any error other than an interrupted call also returns 0, so callers treat a failed read the
    // same as end of file.
    if (errno != EINTR) return 0;
  }
}

void close_pipe(std::intptr_t end) {
  if (end >= 0) ::close(static_cast<int>(end));
}

void kill_piped(const PipedProcess& child) { ::kill(static_cast<pid_t>(child.process), SIGKILL); }

int wait_piped(PipedProcess& child) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(child.process), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal N gives 128 + N; a child ended by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace vurn::test
