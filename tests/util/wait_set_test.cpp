/*
 * Exercises WaitSet, which holds child processes and listening sockets and blocks in wait until
 * one of them is ready or a deadline passes. Each wake lists the children with output, the
 * children that exited and the readable sockets, or sets deadline_reached when none are ready. The
 * tests add members, make the children act or the listener get a connection, and then check what
 * wait reports. They also check that a wake leaves its source untouched for the caller to accept
 * or read, and that a child's end, once drained, brings no further wakes.
 */
#include "util/wait_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/elapsed.h"
#include "util/net.h"
#include "util/process_children.h"
#include "util/subprocess.h"

namespace vurn::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ms_since;
using test::started;

// Generous: the machine may be loaded by other builds and tests.
constexpr auto kPatience = 60s;

TEST(WaitSet, WakesForAConnectionOnAListeningSocket) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  Subprocess child = started(talker({"sleep", "120"}));
  WaitSet set;
  set.add(child);
  set.add(*listener);

  // With no connection and a child that only sleeps, nothing is ready, so this short wait must end
  // on its deadline; that shows the later wake comes from the connect.
  auto quiet = set.wait(deadline_in(200ms));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_TRUE(quiet->deadline_reached);

  const auto address = local_address(*listener);
  ASSERT_TRUE(address.has_value());
  auto client = connect_to(*address, 5s);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  // The pending connection alone must wake the set: the listener is readable and no child output
  // or exit is reported.
  auto wake = set.wait(deadline_in(kPatience));
  ASSERT_TRUE(wake.has_value()) << wake.error().message;
  EXPECT_FALSE(wake->deadline_reached);
  EXPECT_TRUE(wake->is_readable(*listener));
  EXPECT_TRUE(wake->output.empty());
  EXPECT_TRUE(wake->exited.empty());

  // The listener is left as it was: accepting and a blocking read work.
  auto conn = accept_connection(*listener);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(write_all(*client, "ping", 5s).has_value());
  char buf[4];
  ASSERT_TRUE(read_exact(*conn, buf, 4, 5s).has_value());
  EXPECT_EQ(std::string(buf, 4), "ping");

  // Once the connection is taken, the listener is quiet again.
  auto after = set.wait(deadline_in(200ms));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->deadline_reached);
}

TEST(WaitSet, WakesForAChildsLine) {
  SubprocessOptions o = talker({"echo"});
  o.in = Stdio::pipe;
  Subprocess child = started(o);
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.has_value());
  WaitSet set;
  set.add(child);
  set.add(*listener);
  set.add(child);  // once is enough

  ASSERT_TRUE(child.write_stdin("ping\n"));
  // line starts as an error so the loop runs at least once; it keeps waiting until read_line
  // returns the echoed text or the patience deadline passes.
  std::expected<std::string, ReadStop> line = std::unexpected(ReadStop::timed_out);
  const auto until = deadline_in(kPatience);
  while (!line && Clock::now() < until) {
    auto wake = set.wait(until);
    ASSERT_TRUE(wake.has_value()) << wake.error().message;
    ASSERT_FALSE(wake->deadline_reached);
    EXPECT_TRUE(wake->has_output(child));
    // The child was added twice, yet each wake lists it exactly once.
    EXPECT_EQ(wake->output.size(), 1u);
    EXPECT_TRUE(wake->readable.empty());
    // If no whole line is there yet, line stays an error and the loop waits again.
    line = child.read_line(Output::out, Deadline{});
  }
  EXPECT_EQ(line, "ping");
}

TEST(WaitSet, ReportsTheDeadlineWhenNothingHappens) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.has_value());
  Subprocess child = started(talker({"sleep", "120"}));
  WaitSet set;
  set.add(child);
  set.add(*listener);
  const auto start = Clock::now();
  auto wake = set.wait(deadline_in(300ms));
  ASSERT_TRUE(wake.has_value()) << wake.error().message;
  // The wait must not return early: the full 300ms must pass before deadline_reached is reported.
  EXPECT_GE(ms_since(start), 300);
  EXPECT_TRUE(wake->deadline_reached);
  EXPECT_TRUE(wake->output.empty() && wake->exited.empty() && wake->readable.empty());

  // A set with no members still honours a finite deadline, but a wait with no_deadline on it
  // fails, since nothing could ever end that wait.
  WaitSet empty;
  auto nothing = empty.wait(deadline_in(50ms));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->deadline_reached);
  EXPECT_FALSE(empty.wait(no_deadline).has_value());
}

TEST(WaitSet, ReportsAChildsEndAndThenNothingMoreOfIt) {
  Subprocess child = started(reporter({"exit", "3"}));
  WaitSet set;
  set.add(child);
  bool exited = false;
  const auto until = deadline_in(kPatience);
  // Other wakes may come before the exit, so the loop keeps waiting until has_exited names the
  // child.
  while (!exited && Clock::now() < until) {
    auto wake = set.wait(until);
    ASSERT_TRUE(wake.has_value()) << wake.error().message;
    exited = wake->has_exited(child);
  }
  ASSERT_TRUE(exited);
  EXPECT_EQ(child.exit_code(), 3);
  EXPECT_TRUE(child.read_to_end(deadline_in(kPatience)));
  // Once the end has been reported and the output drained, the child no longer wakes the set, so a
  // short wait reaches its deadline.
  auto after = set.wait(deadline_in(100ms));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->deadline_reached);
  set.remove(child);
}

// The end was seen by a call on the child itself, before the set waited.
TEST(WaitSet, ReportsAnEndThatACallOnTheChildSawFirst) {
  Subprocess child = started(reporter({"exit", "4"}));
  // child.wait collects the exit before the set exists; the set must still report that end at once
  // and not sit until its deadline.
  ASSERT_EQ(child.wait(deadline_in(kPatience)), 4);
  WaitSet set;
  set.add(child);
  const auto start = Clock::now();
  auto wake = set.wait(deadline_in(kPatience));
  ASSERT_TRUE(wake.has_value()) << wake.error().message;
  EXPECT_TRUE(wake->has_exited(child));
  // 30000ms is half of kPatience: far beyond normal delay, yet well short of a wait that missed
  // the end and ran to its deadline.
  EXPECT_LT(ms_since(start), 30000);
  EXPECT_TRUE(child.read_to_end(deadline_in(kPatience)));
  auto after = set.wait(deadline_in(100ms));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->deadline_reached);
  // The end already reported is not reported a second time.
  EXPECT_TRUE(after->exited.empty());
}

// Many children at once through one wait: every line of every child arrives
// once and in order, and every end is seen.
TEST(WaitSet, ManyChildrenThroughOneWaitLoseNoLine) {
  // 12 children of 300 lines each, all through one set, so wakes often name several children at
  // once.
  constexpr int kChildren = 12;
  constexpr int kLines = 300;
  std::vector<std::unique_ptr<Subprocess>> children;
  WaitSet set;
  for (int i = 0; i < kChildren; ++i) {
    const SubprocessOptions o = talker({"lines", std::to_string(kLines)});
    // Each Subprocess sits behind a unique_ptr so its address stays fixed as the vector grows;
    // wakes and the seen map identify children by that pointer.
    children.push_back(std::make_unique<Subprocess>(started(o)));
    set.add(*children.back());
  }
  std::map<const Subprocess*, int> seen;
  int ended = 0;
  const auto until = deadline_in(kPatience);
  while (ended < kChildren && Clock::now() < until) {
    auto wake = set.wait(until);
    ASSERT_TRUE(wake.has_value()) << wake.error().message;
    for (Subprocess* c : wake->output) {
      // Drain every whole line the child has now; seen[c] is the next index expected, so a lost,
      // repeated or reordered line fails the ASSERT.
      while (auto line = c->read_line(Output::out, Deadline{})) {
        ASSERT_EQ(*line, "line " + std::to_string(seen[c])) << "child " << c->pid();
        ++seen[c];
      }
    }
    for (Subprocess* c : wake->exited) {
      EXPECT_EQ(c->exit_code(), 0);
      ++ended;
    }
  }
  EXPECT_EQ(ended, kChildren);
  // Output still held in the pipes after the exits is read to the end and checked the same way;
  // each child must reach exactly kLines.
  for (const auto& c : children) {
    ASSERT_TRUE(c->read_to_end(deadline_in(kPatience)));
    while (auto line = c->read_line(Output::out, Deadline{})) {
      ASSERT_EQ(*line, "line " + std::to_string(seen[c.get()]));
      ++seen[c.get()];
    }
    EXPECT_EQ(seen[c.get()], kLines) << "child " << c->pid();
  }
}

}  // namespace
}  // namespace vurn::util
