// A hook or a poll whose standard output is a full device or closed: what it took from
// the spool must stay waiting, and a hook still exits 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/perch_home.h"
#include "e2e/poll_on_pipe_posix.h"
#include "msg/spool.h"
#include "util/path.h"

extern char** environ;

namespace vurn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

enum class Out { full_device, closed };

/// The signals a stop request comes as, and SIGKILL, which no process can
/// catch: a hang-up (a closed terminal or pane) and a quit end a hook or a
/// poll as a terminate request does.
struct Stop {
  int sig;
  const char* name;
};
constexpr Stop kStops[] = {{SIGTERM, "SIGTERM"},
                           {SIGINT, "SIGINT"},
                           {SIGHUP, "SIGHUP"},
                           {SIGQUIT, "SIGQUIT"},
                           {SIGKILL, "SIGKILL"}};

class SpoolDrainsPosix : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    dir_ = add({.id = "mine", .session = kSession, .parent_pid = own_session()});
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_TRUE(common::spool_message("mine", "peer", body, common::vurnery_dir().value()));
    }
    ids_ = ids();
  }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    const auto rows = common::peek_all("mine", common::vurnery_dir().value()).value();
    for (const auto& m : rows) out.push_back(m.id);
    return out;
  }

  /// Runs vurn with `args`, standard input from a file holding `input`,
  /// standard output as `out` says and standard error into a file; returns
  /// the wait status.
  int run(const std::vector<std::string>& args, const std::string& input, Out out) {
    const fs::path in_file = home() / "stdin";
    EXPECT_TRUE(util::write_file(in_file, input));
    std::vector<std::string> words{test::bin_path("vurn").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    if (out == Out::full_device) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
    }
    const fs::path err_file = home() / "stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = -1;
    if (rc == 0) {
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    err_ = util::read_file(err_file).value_or("");
    return status;
  }

  fs::path dir_;
  std::vector<std::int64_t> ids_;
  std::string err_;
};

TEST_F(SpoolDrainsPosix, AHookWithAFullOrClosedOutputExitsZeroAndLeavesItsRowsWaiting) {
  const std::string input = nlohmann::json{{"session_id", kSession}}.dump();
  for (const Out out : {Out::full_device, Out::closed}) {
    for (const char* hook : {"hook-check", "hook-prompt"}) {
      SCOPED_TRACE(std::string(hook) + (out == Out::closed ? " closed" : " /dev/full"));
      const int status = run({hook}, input, out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err_;
      EXPECT_EQ(ids(), ids_);
      EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
    }
  }
  // Nothing was stored again: the same three rows, and a readable answer shows them.
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()).value_or(-1), 3);
  const auto r = vurn({"hook-check"}, input);
  EXPECT_NE(r.out.find("two"), std::string::npos) << r.out;
  EXPECT_EQ(common::pending_count("mine", common::vurnery_dir().value()).value_or(-1), 0);
}

TEST_F(SpoolDrainsPosix, AHookStoppedRightAfterItsClaimPutsItsRowsBack) {
  // The hook's standard output is a pipe the test has filled and does not
  // read: the hook claims the three rows, then blocks writing its answer.
  const std::string input = nlohmann::json{{"session_id", kSession}}.dump();
  const fs::path in_file = home() / "stdin";
  ASSERT_TRUE(util::write_file(in_file, input));
  const auto root = common::vurnery_dir().value();
  for (const auto& [sig, name] : kStops) {
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    while (::write(fds[1], filler.data(), 1) > 0) {
    }
    // The hook's writes must block, not fail: the flag belongs to both ends' shared file.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

    std::string exe = test::bin_path("vurn").string(), hook = "hook-check";
    char* argv[] = {exe.data(), hook.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // The claim has committed once no row waits; the hook then sits in its write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (common::pending_count("mine", root).value_or(-1) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hook never claimed the rows";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    if (sig == SIGKILL) {
      // No process can keep what it claimed through SIGKILL: the rows stay
      // marked delivered and were never shown. Stored again for the next case.
      EXPECT_EQ(common::pending_count("mine", root).value_or(-1), 0);
      for (const char* body : {"one", "two", "three"}) {
        ASSERT_TRUE(common::spool_message("mine", "peer", body, root));
      }
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The same rows wait again under their ids, and the flag says so.
    EXPECT_EQ(ids(), ids_);
    EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
  }
}

TEST_F(SpoolDrainsPosix, APollWithAFullOutputLeavesTheSpooledRowsWaiting) {
  for (const Out out : {Out::full_device, Out::closed}) {
    SCOPED_TRACE(out == Out::closed ? "closed" : "/dev/full");
    const int status = run({"poll", "mine"}, "", out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err_;
    // The rows wait under their own ids: not marked, not stored a second time.
    EXPECT_EQ(ids(), ids_);
    EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
  }
}

TEST_F(SpoolDrainsPosix, AStreamPollStoppedWhileItsReaderIsSlowKeepsWhatItDidNotPrint) {
  // Many rows of one length, more than a pipe holds, and a reader that reads
  // nothing until the poll has stopped: the poll blocks writing a row it took.
  constexpr int kRows = 600;
  const auto body = [](int n) {
    char head[16];
    std::snprintf(head, sizeof head, "m-%04d-", n);
    return head + std::string(500, 'x');
  };
  const std::size_t line_size = (R"(<EVENT type="msg" from="w"></EVENT>)" + body(0)).size() + 1;
  for (const auto& [sig, name] : kStops) {
    SCOPED_TRACE(name);
    const auto root = common::vurnery_dir().value();
    {
      auto db = common::open_spool("slow", root).value();
      ASSERT_TRUE(db.exec("DELETE FROM messages; BEGIN"));
      for (int n = 0; n < kRows; ++n) {
        ASSERT_TRUE(db.execute(
            "INSERT INTO messages (from_id, body, created_at) VALUES ('w', ?1, 1)", {body(n)}));
      }
      ASSERT_TRUE(db.exec("COMMIT"));
    }
    // A run that ends by itself is not paced for the Monitor: it writes as
    // fast as its reader takes, so a reader that takes nothing blocks it.
    const auto started = test::start_poll_on_pipe("slow", {"--pulse-interval", "36000"});
    ASSERT_TRUE(started);
    const pid_t pid = started->pid;
    const int stream = started->read_fd;

    // Wait until the poll is stuck: the pipe holds whole lines only and the
    // poll has taken one row more than it holds, for a while.
    const auto delivered = [&] {
      return kRows - common::pending_count("slow", root).value_or(kRows);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t in_pipe = 0;
    for (int steady = 0; steady < 10;) {
      int avail = 0;
      ASSERT_EQ(::ioctl(stream, FIONREAD, &avail), 0);
      const bool stuck = avail > 0 && static_cast<std::size_t>(avail) % line_size == 0 &&
                         static_cast<std::size_t>(avail) / line_size == in_pipe &&
                         delivered() == static_cast<std::int64_t>(in_pipe) + 1;
      steady = stuck ? steady + 1 : 0;
      in_pipe = static_cast<std::size_t>(avail) / line_size;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the poll never blocked: " << avail << " bytes in the pipe, " << delivered()
          << " rows taken";
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::string printed;
    char buf[65536];
    for (ssize_t n; (n = ::read(stream, buf, sizeof buf)) > 0;)
      printed.append(buf, static_cast<std::size_t>(n));
    ::close(stream);
    ASSERT_EQ(printed.size() % line_size, 0u) << "a line was cut short";
    const std::size_t lines = printed.size() / line_size;
    // Shown, waiting, or lost with the killed process: at most the one row
    // it was writing, and nothing at all when it could stop in order.
    const std::int64_t lost = delivered() - static_cast<std::int64_t>(lines);
    std::printf("[ slow reader ] %s: %zu printed, %lld lost\n", name, lines,
                static_cast<long long>(lost));
    EXPECT_EQ(lines, in_pipe);
    EXPECT_EQ(lost, sig == SIGKILL ? 1 : 0);
    for (std::size_t k = 0; k < lines; ++k) {
      EXPECT_EQ(printed.substr(k * line_size, line_size),
                R"(<EVENT type="msg" from="w">)" + body(static_cast<int>(k)) + "</EVENT>\n");
    }
  }
}

}  // namespace
}  // namespace vurn
