/*
 * Checks POSIX-only behaviour of Subprocess and run_subprocess: a death by signal reads as 128
 * plus the signal number, the child sees no descriptors beyond its three streams, a failed spawn
 * names its step, and a bare program name is searched on PATH. It also covers callers that ignore
 * SIGCHLD or leave SIGPIPE at its default. SignalDisposition changes one signal's handling for a
 * test's scope and puts the previous handler back when it ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/os_probe.h"
#include "support/test_env.h"
#include "util/process_children.h"
#include "util/subprocess.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;

// Sets a signal's disposition for one scope.
class SignalDisposition {
 public:
  SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    // ::signal returns the previous disposition, kept in old_ so the destructor can restore it.
    old_ = ::signal(signal, handler);
  }
  // Not copyable, so only one owner restores the saved disposition.
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;
  ~SignalDisposition() { ::signal(signal_, old_); }

 private:
  int signal_;
  void (*old_)(int);
};

TEST(SubprocessPosix, ADeathBySignalReadsAsAShellReportsIt) {
  auto crashed = run_subprocess(reporter({"crash"}), {}, deadline_in(60s));
  ASSERT_TRUE(crashed.has_value()) << crashed.error();
  // A child killed by SIGSEGV gives 128 + SIGSEGV, the status a shell reports, rather than a
  // failure to run.
  EXPECT_EQ(crashed->exit_code, 128 + SIGSEGV);

  SubprocessOptions o;
  o.program = test::bin_path("subprocess_child");
  o.args = {"hang"};
  auto child = Subprocess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Waiting for "hanging" makes sure the child is running before terminate is called.
  ASSERT_EQ(child->read_line(Output::out, deadline_in(60s)), "hanging");
  child->terminate();
  EXPECT_EQ(child->wait(deadline_in(60s)), 128 + SIGTERM);
}

TEST(SubprocessPosix, ChildGetsOnlyItsThreeStreamsAndASessionWhenAsked) {
  // These descriptors lack close-on-exec, so "extra-fds" would count them if the spawn passed open
  // descriptors along; it must report 0 for every stdin mode.
  const test::LeakyPipe leaky = test::make_leaky_pipe();  // no close-on-exec
  for (Stdio in : {Stdio::pipe, Stdio::null, Stdio::inherit}) {
    SubprocessOptions o = reporter({"extra-fds"});
    o.in = in;
    auto r = run_subprocess(o, {}, deadline_in(60s));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "0");
  }
  for (bool own : {true, false}) {
    SubprocessOptions o = reporter({"session"});
    o.new_session = own;
    auto r = run_subprocess(o, {}, deadline_in(60s));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, own ? "yes" : "no");
  }
  test::close_handle(leaky.read);
  test::close_handle(leaky.write);
}

TEST(SubprocessPosix, MissingProgramReportsTheSpawnStep) {
  // Both a path that does not exist and a bare name found nowhere on PATH must fail with the same
  // error.
  for (const char* program : {"/nonexistent/vurn", "vurn-no-such-program-anywhere"}) {
    SubprocessOptions o;
    o.program = program;
    const auto r = Subprocess::start(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "posix_spawn failed");
  }
}

TEST(SubprocessPosix, BareNameIsLookedUpOnPath) {
  test::EnvGuard env;
  // PATH holds only the test binaries folder, so "spawn_child" can be found only by a PATH search.
  env.set("PATH", test::bin_dir().string());
  SubprocessOptions o;
  o.program = "spawn_child";
  o.args = {"write", "found", ""};
  auto r = run_subprocess(o, {}, deadline_in(60s));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "found");
}

// With SIGCHLD ignored the system reaps the child itself: the end is still
// seen, without a status, and nothing hangs.
TEST(SubprocessPosix, ACallerThatIgnoresSigchldStillSeesTheEnd) {
  const SignalDisposition ignore(SIGCHLD, SIG_IGN);
  auto child = Subprocess::start(reporter({"exit", "3"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  // The child exits with 3, but its status has already been reaped by the system, so wait gives
  // -1.
  EXPECT_EQ(child->wait(deadline_in(60s)), -1);
}

// SIGPIPE is at its default, which ends a process that writes to a pipe
// nobody reads, unless the write keeps it away.
TEST(SubprocessPosix, WritingToAClosedInputDoesNotRaiseSigpipe) {
  const SignalDisposition deflt(SIGPIPE, SIG_DFL);
  SubprocessOptions o;
  o.program = test::bin_path("subprocess_child");
  o.args = {"close-input"};
  o.in = Stdio::pipe;
  auto child = Subprocess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->read_line(Output::out, deadline_in(60s)), "closed");
  (void)child->write_stdin(std::string(1 << 20, 'x'));
  EXPECT_FALSE(child->flush_stdin(deadline_in(60s)));
  // A SIGPIPE held back rather than delivered would show up here as pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace vurn::util
