/*
 * POSIX TestChild, as a private subclass that owns a process id. A positive id means the child has
 * not been reaped yet. wait reaps it once and sets the id to 0. The destructor sends SIGKILL and
 * reaps any child the test never waited for, so none stays a zombie.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "support/spawn_support.h"
#include "support/test_child.h"

namespace vurn::test {
namespace {

class PosixChild final : public TestChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  int wait() override {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // The id is cleared even when waitpid fails, so neither a second wait nor the destructor acts
    // on an id the system may have given to another process.
    pid_ = 0;
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

}  // namespace

std::unique_ptr<TestChild> TestChild::start(const std::filesystem::path& exe,
                                            const std::vector<std::string>& args) {
  const auto started = launch_child(exe, args, std::nullopt);
  if (!started) return nullptr;
  return std::make_unique<PosixChild>(static_cast<pid_t>(started->process));
}

}  // namespace vurn::test
