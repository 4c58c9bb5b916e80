#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/exec_args.h"
#include "util/path.h"
#include "util/posix_fd.h"
#include "util/spawn.h"
#include "util/stop_signal.h"
#include "util/subprocess.h"

namespace vurn::util {
namespace {

constexpr std::size_t kChunk = 4096;

struct Command {
  std::string path;
  CStrings argv;
  ChildEnvironment envp;

  Command(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const EnvList& env)
      : path(resolve_program(exe)), envp(env) {
    argv.add(exe.native());
    for (const std::string& a : args) argv.add(a);
  }
  char** env_array() { return envp.array(); }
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

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd) {
  // Standard input is the null device; both outputs are pipes, drained
  // together until both end, then the child is reaped.
  SubprocessOptions options;
  options.program = exe;
  options.args = args;
  if (!cwd.empty()) options.cwd = cwd;
  options.env = env;
  options.in = Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  options.new_session = true;
  auto r = run_subprocess(options);
  if (!r) return std::unexpected(std::move(r.error()));
  return CapturedOutput{std::move(r->out), std::move(r->err), r->exit_code};
}

std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  SubprocessOptions options;
  options.program = exe;
  options.args = args;
  options.env = env;
  options.in = Stdio::inherit;
  options.out = Stdio::inherit;
  options.err = Stdio::inherit;
  auto child = Subprocess::start(options);
  if (!child) return std::unexpected(std::move(child.error()));
  // The child stands in for the caller: a stop request that reaches the
  // caller (SIGTERM to its pid alone, say) is passed on. The wait looks for
  // one at least every quarter second.
  bool passed_on = false;
  for (;;) {
    if (!passed_on && stop_requested()) {
      ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
      passed_on = true;
    }
    if (auto code = child->wait(deadline_in(std::chrono::milliseconds(250)))) return *code;
  }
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
      const bool ranged = (rw == 3 || ::close_range(3, static_cast<unsigned>(rw - 1), 0) == 0) &&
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

}  // namespace vurn::util
