// A stream poll stopped by a signal cleans up like one that ends by itself,
// and keeps every message that reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/poll_fixtures.h"
#include "e2e/poll_on_pipe_posix.h"
#include "msg/delivery.h"
#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/eventually.h"
#include "support/poll_registered.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "support/text_match.h"
#include "util/net.h"
#include "util/process_tree.h"

extern char** environ;

namespace vurn {
namespace {

using namespace std::chrono_literals;

class PollSignals : public test::TempHomeTest {};

TEST_F(PollSignals, EveryStopRequestReleasesThePerch) {
  // A hang-up (a closed terminal or pane) and a quit are stop requests too.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    auto poll = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "alpha"});
    ASSERT_TRUE(poll);
    const auto root = common::vurnery_dir().value();
    ASSERT_TRUE(test::poll_registered(*poll, "alpha", 20s)) << poll->err_text();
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
  const auto started = test::start_poll_on_pipe("alpha");
  ASSERT_TRUE(started);
  const pid_t pid = started->pid;
  ::close(started->read_fd);  // nobody will ever read the stream

  const auto root = common::vurnery_dir().value();
  ASSERT_TRUE(test::eventually(
      20s, [&] { return common::lookup_pid("alpha", root) == static_cast<std::uint32_t>(pid); }));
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
  EXPECT_EQ(common::read_info(common::perch_dir("alpha").value())->pid,
            common::PidValue::text("BUSY"));
}

TEST_F(PollSignals, ASlowPeerDoesNotHoldAStopRequestNorTheMessagesBesideIt) {
  // Ten local processes connect: five send nothing, five trickle a frame a
  // byte at a time. Messages sent meanwhile are printed at once, a SIGTERM
  // ends the poll within about one frame deadline, and every message sent
  // before, during and after the stop is printed or waits in the spool.
  using Clock = std::chrono::steady_clock;
  auto poll = test::StreamingChild::start(test::bin_path("vurn"), {"poll", "alpha"});
  ASSERT_TRUE(poll);
  const auto root = common::vurnery_dir().value();
  ASSERT_TRUE(test::poll_registered(*poll, "alpha", 20s)) << poll->err_text();
  const std::string address = common::lookup_address("alpha", root).value();
  std::atomic<bool> stop_peers{false};
  std::vector<util::Socket> silent;
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 5; ++i) {
    auto conn = util::connect_to(address, 5s);
    ASSERT_TRUE(conn);
    silent.push_back(std::move(*conn));
    tricklers.emplace_back([&] {
      auto c = util::connect_to(address, 5s);
      if (!c) return;
      const std::string frame = std::string("\x00\x00\x10\x00", 4) + std::string(4096, 't');
      for (char ch : frame) {
        if (stop_peers || !util::write_all(*c, std::string_view(&ch, 1), 5s)) return;
        std::this_thread::sleep_for(200ms);
      }
    });
  }

  std::set<std::string> sent, shown;
  const auto send = [&](int n) {
    const std::string body = "m" + std::to_string(n);
    const auto road = deliver_body("alpha", "bob", body).road;
    EXPECT_TRUE(road == DeliveryOutcome::Road::listener || road == DeliveryOutcome::Road::spooled)
        << body;
    sent.insert(body);
  };
  const auto take = [&](const std::string& line) {
    const auto m = test::match_groups(line, R"(<EVENT type="msg" from="bob">(m\d+)</EVENT>)");
    ASSERT_TRUE(m) << line;
    EXPECT_TRUE(shown.insert((*m)[1]).second) << "printed twice: " << line;
  };
  const auto start = Clock::now();
  for (int n = 0; n < 10; ++n) {
    send(n);
    const auto line = poll->read_line(20s);
    ASSERT_TRUE(line) << "held up by the slow peers";
    take(*line);
  }
  EXPECT_LT(Clock::now() - start, common::FRAME_READ_LIMIT);  // the peers are still there

  // Messages keep coming while the poll stops.
  std::atomic<bool> stop_sending{false};
  auto sender = std::async(std::launch::async, [&] {
    for (int n = 10; !stop_sending || n < 20; ++n) send(n);
  });
  ::kill(static_cast<pid_t>(poll->pid()), SIGTERM);
  const auto stopped_at = Clock::now();
  EXPECT_EQ(poll->wait(), 0);
  EXPECT_LT(Clock::now() - stopped_at, common::FRAME_READ_LIMIT + 5s);
  stop_sending = true;
  sender.get();
  stop_peers = true;
  for (auto& t : tricklers) t.join();

  for (const auto& line : poll->read_lines_until_quiet(0ms)) take(line);
  const auto rows = common::peek_all("alpha", root);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.from_id, "bob");
    EXPECT_TRUE(shown.insert(row.body).second) << "printed and spooled: " << row.body;
  }
  EXPECT_EQ(shown, sent);
  EXPECT_FALSE(common::lookup_address("alpha", root));
}

TEST_F(PollSignals, ATimeoutOfZeroDoesNotSpin) {
  // `--timeout 0` asks for waits of no length; a floor under it keeps the
  // idle loop from taking a whole processor for the two quiet seconds.
  const auto cpu_of_children = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  // What a start of the program costs by itself (most of it under the
  // sanitizers) is not the loop's: a run that only prints its help is the floor.
  double before = cpu_of_children();
  ASSERT_EQ(test::run_process(test::bin_path("vurn"), {"--help"}).exit_code, 0);
  const double start_ms = cpu_of_children() - before;
  before = cpu_of_children();
  const auto r = test::run_process(test::bin_path("vurn"),
                                   {"poll", "idle", "--timeout", "0", "--pulse-interval", "2"});
  const double used_ms = cpu_of_children() - before;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
  EXPECT_LT(used_ms - start_ms, 1000.0) << "start-up alone: " << start_ms << " ms";
}

/// Stream polls stopped by a signal again and again while eight senders deliver.
class PollLoadSignals : public poll_test::PollLoad {
 protected:
  void restart_by(int sig, int times) {
    auto poll = start_poll({"load"});
    ASSERT_TRUE(poll);
    start_senders();
    for (int k = 1; k <= times; ++k) {
      read_until(*poll, total() * k / (times + 1), poll_test::kLineLimit);
      ::kill(static_cast<pid_t>(poll->pid()), sig);
      EXPECT_EQ(poll->wait(), 0) << "stop " << k;
      take(poll->read_lines_until_quiet(0ms));  // what it printed on its way out
      EXPECT_EQ(poll->err_text(), "");
      poll = start_poll({"load"});
      ASSERT_TRUE(poll);
    }
    wait_senders();
    // The last poll prints whatever went to the spool meanwhile.
    read_until_drained(*poll, total(), 5s);
    take(poll->read_lines_until_quiet(300ms));
    expect_every_message_printed_once();
  }
};

TEST_F(PollLoadSignals, TerminatedTenTimesDuringTheSendsLosesAndDoublesNothing) {
  restart_by(SIGTERM, test::whole_or_short(10, 3));  // three times in the short form
}

TEST_F(PollLoadSignals, InterruptedDuringTheSendsLosesAndDoublesNothing) { restart_by(SIGINT, 3); }

// A listener that is alive but not reading (stopped) takes no frame: each
// sender waits for the listener's end in vain, resets the connection and
// spools the message. Killed while stopped, the listener loses nothing, and
// the next poll shows every message once.
TEST_F(PollLoadSignals, AListenerStoppedPastTheSendersWaitThenKilledLosesNothing) {
  per_sender = 6;
  auto poll = start_poll({"load"});
  ASSERT_TRUE(poll);
  ASSERT_EQ(::kill(static_cast<pid_t>(poll->pid()), SIGSTOP), 0);
  start_senders();
  wait_senders();
  ASSERT_EQ(::kill(static_cast<pid_t>(poll->pid()), SIGKILL), 0);
  poll->wait();
  EXPECT_TRUE(poll->read_lines_until_quiet(0ms).empty());
  for (const auto& [name, where] : roads())
    EXPECT_EQ(where, "spooled") << name << " was taken by a stopped listener";
  const auto r =
      test::run_process(test::bin_path("vurn"), {"poll", "load", "--pulse-interval", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  take(lines);
  expect_every_message_printed_once();
}

class PollHandoffSignals : public poll_test::PollHandoff {};

TEST_F(PollHandoffSignals, AStopRequestToTheOlderPollEndsTheNewerOneToo) {
  auto poll = start_poll({"alpha"}, running);
  ASSERT_TRUE(poll);
  publish_newer();
  std::optional<std::uint32_t> holder;
  ASSERT_TRUE(test::eventually(60s, [&] {
    holder = common::lookup_pid("alpha", root());
    return holder && *holder != poll->pid();
  })) << poll->err_text();
  ASSERT_EQ(deliver_body("alpha", "bob", "to the newer one").road, DeliveryOutcome::Road::listener);
  EXPECT_EQ(poll->read_line(poll_test::kLineLimit),
            R"(<EVENT type="msg" from="bob">to the newer one</EVENT>)");
  // SIGTERM to the pid the caller knows: the newer poll releases the perch
  // and both end with status 0.
  ::kill(static_cast<pid_t>(poll->pid()), SIGTERM);
  EXPECT_EQ(poll->wait(), 0);
  EXPECT_FALSE(util::is_process_alive(*holder));
  EXPECT_FALSE(common::lookup_address("alpha", root()));
  EXPECT_TRUE(is_busy("alpha"));
}

}  // namespace
}  // namespace vurn
