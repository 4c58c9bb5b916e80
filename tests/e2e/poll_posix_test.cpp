// A stream poll stopped by a signal cleans up like one that ends by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "vurn/send.h"

extern char** environ;

namespace vurn {
namespace {

using namespace std::chrono_literals;

class PollSignals : public test::TempHomeTest {};

TEST_F(PollSignals, InterruptAndTerminateReleaseThePerch) {
  for (const int sig : {SIGINT, SIGTERM}) {
    auto poll = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "alpha"});
    ASSERT_TRUE(poll);
    const auto root = common::vurnery_dir().value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (common::lookup_pid("alpha", root) != poll->pid()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
    deliver_body("alpha", "bob", "hi");
    EXPECT_EQ(poll->read_line(20s), R"(<EVENT type="msg" from="bob">hi</EVENT>)");
    ::kill(static_cast<pid_t>(poll->pid()), sig);
    EXPECT_EQ(poll->wait(), 0) << sig;
    EXPECT_EQ(poll->err_text(), "");
    EXPECT_FALSE(common::lookup_address("alpha", root)) << sig;
    const auto info = common::read_info(common::perch_dir("alpha").value());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, common::PidValue::text("BUSY")) << sig;
  }
}

TEST_F(PollSignals, AReaderThatWentAwayEndsThePollAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string exe = test::bin_path("vurn").string(), poll = "poll", id = "alpha";
  char* argv[] = {exe.data(), poll.data(), id.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(fds[0]);  // nobody will ever read the stream

  const auto root = common::vurnery_dir().value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (common::lookup_pid("alpha", root) != static_cast<std::uint32_t>(pid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  deliver_body("alpha", "bob", "nobody reads this");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The message went back into the spool for the next poll; the perch was released.
  const auto rows = common::peek_all("alpha", root);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "bob");
  EXPECT_EQ((*rows)[0].body, "nobody reads this");
  EXPECT_FALSE(common::lookup_address("alpha", root));
  EXPECT_EQ(common::read_info(common::perch_dir("alpha").value())->pid, common::PidValue::text("BUSY"));
}

}  // namespace
}  // namespace vurn
