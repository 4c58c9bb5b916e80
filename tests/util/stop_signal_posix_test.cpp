// Each signal that asks a process to stop sets the flag instead of ending it.
#include "util/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vurn::util {
namespace {

TEST(StopSignal, InterruptTerminateHangUpAndQuitAreStopRequests) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // In a child: the flag, once set, stays set for the whole process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      catch_stop_requests();
      const bool before = stop_requested();
      ::raise(sig);
      ::_exit(!before && stop_requested() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace vurn::util
