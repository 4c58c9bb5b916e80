#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "util/exec_args.h"
#include "util/posix_fd.h"
#include "util/subprocess_impl.h"

namespace vurn::util {

/// The caller's ends of the pipes (non-blocking) and the child's ids.
struct Subprocess::Impl::Native {
  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() {
    for (int fd : {in, out, err, pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid = -1;
  /// Readable once the child has ended; -1 where the system has none.
  int pidfd = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

Subprocess::Impl::Impl() = default;
Subprocess::Impl::~Impl() = default;

namespace subprocess_detail {
namespace {

using Clock = std::chrono::steady_clock;
using Impl = Subprocess::Impl;

constexpr std::size_t kChunk = 65536;
// How much one wait reads from one pipe before it looks at the others.
constexpr std::size_t kReadBudget = 1 << 20;
// Without a pidfd a running child is asked for its end this often.
constexpr int kExitPollMs = 50;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An empty signal mask and default dispositions in the child, whatever the
// caller ignores or blocks; optionally a session of its own.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool own_session) {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  void dup2(int from, int to) {
    ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&fa_, from, to) == 0;
  }
  void open_null(int fd, int flags) {
    ok_ = ok_ && ::posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0) == 0;
  }
  // Every descriptor above 2 is closed in the child: this also catches
  // descriptors other threads opened without close-on-exec.
  void close_from_3() { ok_ = ok_ && ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3) == 0; }
  void chdir(const std::string& dir) {
    ok_ = ok_ && ::posix_spawn_file_actions_addchdir_np(&fa_, dir.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// A normal exit gives its status as it is; a death by signal N gives 128 + N.
std::int32_t decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? above_stdio(static_cast<int>(fd)) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// A write to a pipe whose reader is gone fails with EPIPE instead of ending
// the caller: SIGPIPE is blocked for the call on this thread, and a SIGPIPE
// the call raised is taken off the thread before the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, pending, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes what the pipe takes now; closes the input when asked and done, or
// when the child has closed its end.
unsigned service_input(Impl& impl) {
  int& fd = impl.native->in;
  if (fd < 0) return 0;
  unsigned changed = 0;
  while (impl.input.size() > impl.input_head) {
    const std::size_t size = std::min(kChunk, impl.input.size() - impl.input_head);
    const ssize_t n = write_no_sigpipe(fd, impl.input.data() + impl.input_head, size);
    if (n > 0) {
      impl.input_head += static_cast<std::size_t>(n);
      changed = Change::input;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The child closed its end: what it did not take is dropped.
    impl.input_broken = true;
    impl.input.clear();
    impl.input_head = 0;
    impl.input_open = false;
    close_fd(fd);
    return Change::input;
  }
  if (impl.input_head == impl.input.size()) {
    impl.input.clear();
    impl.input_head = 0;
  } else if (impl.input_head * 2 >= impl.input.size()) {
    impl.input.erase(0, impl.input_head);
    impl.input_head = 0;
  }
  if (impl.input.empty() && impl.close_input) {
    close_fd(fd);
    impl.input_open = false;
    changed = Change::input;
  }
  return changed;
}

unsigned service_output(int& fd, Impl::Received& received) {
  if (fd < 0) return 0;
  unsigned changed = 0;
  char buf[kChunk];
  for (std::size_t budget = kReadBudget; budget > 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      received.bytes.append(buf, static_cast<std::size_t>(n));
      budget -= std::min(budget, static_cast<std::size_t>(n));
      changed = Change::output;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The end of the stream (or a failure, which ends it as well).
    close_fd(fd);
    received.ended = true;
    return Change::output;
  }
  return changed;
}

unsigned service_exit(Impl& impl) {
  if (impl.status) return 0;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(impl.native->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  // -1: no status can be had (a caller that ignores SIGCHLD has its
  // children reaped by the system before it can ask).
  impl.status = r > 0 ? decode_status(status) : -1;
  close_fd(impl.native->pidfd);
  return Change::exited;
}

unsigned service(Impl& impl) {
  return service_input(impl) | service_output(impl.native->out, impl.out) |
         service_output(impl.native->err, impl.err) | service_exit(impl);
}

int ms_until(Deadline deadline) {
  if (deadline == no_deadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

std::expected<std::unique_ptr<Impl>, std::string> start(const SubprocessOptions& options) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.in == Stdio::pipe && !make_pipe(in_r, in_w)) {
    return std::unexpected("pipe (stdin) failed");
  }
  if (options.out == Stdio::pipe && !make_pipe(out_r, out_w)) {
    return std::unexpected("pipe (stdout) failed");
  }
  if (options.err == Stdio::pipe && !make_pipe(err_r, err_w)) {
    return std::unexpected("pipe (stderr) failed");
  }

  std::string path = resolve_program(options.program);
  // The child changes directory before it starts the program: a relative
  // program path means the caller's directory, as on Windows.
  if (options.cwd && !path.empty() && path.front() != '/') {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute.native();
  }
  CStrings argv;
  argv.add(options.program.native());
  for (const std::string& a : options.args) argv.add(a);
  ChildEnvironment envp(options.env);

  SpawnAttr attr(options.new_session);
  FileActions fa;
  const struct {
    Stdio mode;
    int child_end;
    int target;
    int null_flags;
  } streams[3] = {
      {options.in, in_r.get(), 0, O_RDONLY},
      {options.out, out_w.get(), 1, O_WRONLY},
      {options.err, err_w.get(), 2, O_WRONLY},
  };
  for (const auto& s : streams) {
    if (s.mode == Stdio::pipe) fa.dup2(s.child_end, s.target);
    if (s.mode == Stdio::null) fa.open_null(s.target, s.null_flags);
  }
  fa.close_from_3();
  if (options.cwd) fa.chdir(options.cwd->native());
  if (!attr.ok() || !fa.ok()) return std::unexpected("posix_spawn failed");

  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.array(), envp.array()) != 0) {
    return std::unexpected("posix_spawn failed");
  }
  // The child holds its own copies: each pipe ends when the child closes its end.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  auto impl = std::make_unique<Impl>();
  impl->native = std::make_unique<Impl::Native>();
  Impl::Native& n = *impl->native;
  n.pid = pid;
  impl->pid = static_cast<std::uint32_t>(pid);
  n.pidfd = open_pidfd(pid);
  // A failure here only means the caller's end blocks; the pipes stay usable.
  for (Fd* end : {&in_w, &out_r, &err_r}) {
    if (end->get() >= 0) (void)set_nonblocking(end->get());
  }
  n.in = in_w.release();
  n.out = out_r.release();
  n.err = err_r.release();
  impl->input_open = n.in >= 0;
  impl->out.ended = n.out < 0;
  impl->err.ended = n.err < 0;
  return impl;
}

std::expected<void, IoError> wait_once(std::span<Impl* const> children,
                                       std::span<const Socket* const> sockets, Deadline deadline,
                                       std::vector<unsigned>& changes,
                                       std::vector<bool>& readable) {
  changes.assign(children.size(), 0);
  readable.assign(sockets.size(), false);
  bool changed = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    changes[i] = service(*children[i]);
    changed = changed || changes[i] != 0;
  }

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    bool exit_by_asking = false;
    for (Impl* child : children) {
      const Impl::Native& n = *child->native;
      if (n.in >= 0 && child->input.size() > child->input_head) fds.push_back({n.in, POLLOUT, 0});
      if (n.out >= 0) fds.push_back({n.out, POLLIN, 0});
      if (n.err >= 0) fds.push_back({n.err, POLLIN, 0});
      if (!child->status) {
        if (n.pidfd >= 0) {
          fds.push_back({n.pidfd, POLLIN, 0});
        } else {
          exit_by_asking = true;
        }
      }
    }
    const std::size_t first_socket = fds.size();
    for (const Socket* s : sockets) fds.push_back({static_cast<int>(s->native()), POLLIN, 0});

    int timeout = changed ? 0 : ms_until(deadline);
    if (exit_by_asking && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;
    if (fds.empty() && timeout < 0) {
      return std::unexpected(IoError{IoErrorKind::other, "nothing to wait for"});
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError{IoErrorKind::other, "poll failed"});
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      changes[i] |= service(*children[i]);
      changed = changed || changes[i] != 0;
    }
    bool any_readable = false;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      readable[i] = (fds[first_socket + i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      any_readable = any_readable || readable[i];
    }
    if (changed || any_readable || Clock::now() >= deadline) return {};
  }
}

void kill(Impl& child) {
  if (!child.status) ::kill(child.native->pid, SIGKILL);
}

void terminate(Impl& child) {
  if (!child.status) ::kill(child.native->pid, SIGTERM);
}

void close_output(Impl& child, Output stream) {
  close_fd(stream == Output::out ? child.native->out : child.native->err);
  child.received(stream).ended = true;
}

}  // namespace subprocess_detail
}  // namespace vurn::util
