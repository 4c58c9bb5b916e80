#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/spawn.h"
#include "util/path.h"
#include "util/subprocess.h"

extern char** environ;

namespace vurn::common {
namespace {

constexpr std::size_t kChunk = 4096;

// A descriptor closed when it goes out of scope.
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

// Moves a close-on-exec descriptor above 0..2, so that setting up the child's
// standard streams can never overwrite it.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A pipe whose two ends are close-on-exec and numbered above 2.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(above_stdio(fds[0]));
  write_end.reset(above_stdio(fds[1]));
  return read_end.get() >= 0 && write_end.get() >= 0;
}

// NUL-terminated texts and the pointer array execve wants, built before any
// fork so the child allocates nothing.
class CStrings {
 public:
  void add(std::string s) { store_.push_back(std::move(s)); }
  char** array() {
    ptrs_.clear();
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// A name without a slash is looked up on PATH, as the Windows loader looks a
// bare program name up; anything else is used as it is.
std::string resolve_exe(const std::filesystem::path& exe) {
  const std::string name = exe.native();
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(
        start, colon == std::string::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

struct Command {
  std::string path;
  CStrings argv;
  CStrings envp;
  bool own_env = false;

  Command(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const EnvList& env)
      : path(resolve_exe(exe)) {
    argv.add(exe.native());
    for (const std::string& a : args) argv.add(a);
    own_env = !env.empty();
    for (const auto& [name, value] : env) envp.add(name + "=" + value);
  }
  char** env_array() { return own_env ? envp.array() : environ; }
};

// A normal exit gives its status as it is; a death by signal N gives 128 + N.
std::int32_t decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// -1 when no status can be had (a caller that ignores SIGCHLD has its
// children reaped by the system before it can ask).
std::int32_t wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// Reads `fd` once into `out`; false when the stream has ended or failed.
bool read_some(int fd, std::string& out) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::string drain_pipe(NativeHandle handle) {
  Fd fd(static_cast<int>(handle));
  std::string out;
  while (read_some(fd.get(), out)) {
  }
  return out;
}

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      env.emplace_back(entry, "");
    } else {
      env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return env;
}

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd) {
  // Standard input is the null device; both outputs are pipes, drained
  // together until both end, then the child is reaped.
  util::SubprocessOptions options;
  options.program = exe;
  options.args = args;
  if (!cwd.empty()) options.cwd = cwd;
  options.env = env;
  options.in = util::Stdio::null;
  options.out = util::Stdio::pipe;
  options.err = util::Stdio::pipe;
  options.new_session = true;
  auto r = util::run_subprocess(options);
  if (!r) return std::unexpected(std::move(r.error()));
  return CapturedOutput{std::move(r->out), std::move(r->err), r->exit_code};
}

std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  util::SubprocessOptions options;
  options.program = exe;
  options.args = args;
  options.env = env;
  options.in = util::Stdio::inherit;
  options.out = util::Stdio::inherit;
  options.err = util::Stdio::inherit;
  auto r = util::run_subprocess(options);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->exit_code;
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  // A double fork: the intermediate child starts a new session, forks the
  // real child and exits at once; the caller reaps the intermediate, and the
  // real child, orphaned, is adopted and later reaped by init. The real
  // child's pid travels back over a close-on-exec pipe, which also carries
  // an exec failure; the pipe ends when the exec succeeds.
  Command cmd(exe, args, env);
  char** argv = cmd.argv.array();
  char** envp = cmd.env_array();
  const char* path = cmd.path.c_str();

  Fd report_r, report_w;
  if (!make_pipe(report_r, report_w)) return std::unexpected("pipe failed");
  Fd devnull(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devnull.get() < 0) return std::unexpected("open /dev/null failed");

  struct Report {
    char tag;  // 'P': pid of the real child, 'F': fork failed, 'E': exec failed
    int value;
  };
  const int rw = report_w.get();
  const int null_fd = devnull.get();
  // For kernels without close_range: the highest descriptor number to close.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < 1048576 ? static_cast<int>(open_max) : 1048576;

  const pid_t mid = ::fork();
  if (mid < 0) return std::unexpected("fork failed");
  if (mid == 0) {
    // Intermediate child: only async-signal-safe calls from here on.
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl;
      std::memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // Keep only the report pipe (close-on-exec) above the standard streams.
      const bool ranged =
          (rw == 3 || ::close_range(3, static_cast<unsigned>(rw - 1), 0) == 0) &&
          ::close_range(static_cast<unsigned>(rw + 1), UINT_MAX, 0) == 0;
      if (!ranged) {
        for (int fd = 3; fd < max_fd; ++fd) {
          if (fd != rw) ::close(fd);
        }
      }
      ::execve(path, argv, envp);
      const Report r{'E', errno};
      (void)!::write(rw, &r, sizeof r);
      ::_exit(127);
    }
    const Report r = child < 0 ? Report{'F', errno} : Report{'P', static_cast<int>(child)};
    (void)!::write(rw, &r, sizeof r);
    ::_exit(0);
  }

  report_w.reset();
  devnull.reset();
  (void)wait_for(mid);

  int pid = -1;
  bool failed = false;
  Report r;
  std::size_t got = 0;
  char* buf = reinterpret_cast<char*>(&r);
  for (;;) {
    const ssize_t n = ::read(report_r.get(), buf + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < sizeof r) continue;
    got = 0;
    if (r.tag == 'P') pid = r.value;
    else failed = true;
  }
  if (failed || pid <= 0) return std::unexpected("spawn of detached child failed");
  return static_cast<std::uint32_t>(pid);
}

}  // namespace vurn::common
