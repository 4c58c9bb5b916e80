#include "poll/poll_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "msg/poll_events.h"
#include "msg/protocol.h"
#include "msg/spool.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/net.h"

namespace vurn {
namespace {

using namespace std::chrono_literals;
using Clock = PollLoop::Clock;

/// A stream loop whose pace runs on a clock the test moves, printing into
/// `lines`.
class PacedLoop : public test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root = common::vurnery_dir().value();
  }

  PollLoop make_loop(bool once = false) {
    auto loop =
        PollLoop::make({.id = "paced", .once = once}, {.write_line =
                                                           [this](const std::string& line) {
                                                             lines.push_back(line);
                                                             return true;
                                                           },
                                                       .has_room = [](std::size_t) { return true; },
                                                       .now = [this] { return clock; }});
    if (!loop) throw std::runtime_error(loop.error().message);
    return std::move(*loop);
  }

  void spool(const std::string& from, const std::string& body) {
    ASSERT_TRUE(common::spool_message("paced", from, body, root));
  }
  std::int64_t waiting() { return common::pending_count("paced", root).value(); }
  std::int64_t waiting_for_the_poll() {
    return common::pending_count_non_deferred("paced", root).value();
  }

  /// The bodies of the message lines printed so far, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const auto open = line.find("\">");
      if (line.rfind("<EVENT type=\"msg\"", 0) == 0 && open != std::string::npos)
        out.push_back(line.substr(open + 2, line.size() - open - 2 - 8));
    }
    return out;
  }

  std::filesystem::path root;
  Clock::time_point clock = Clock::now();
  std::vector<std::string> lines;
};

// A sender as this version delivers: its frame, then the listener's answer.
std::future<util::PeerEnd> sender(const PollLoop& loop, std::string body) {
  return std::async(std::launch::async, [address = loop.listener().address(), body] {
    auto conn = util::connect_to(address, 5s);
    if (!conn || !common::write_message(*conn, "peer", body)) return util::PeerEnd::reset;
    const util::PeerEnd end = util::await_peer_end(*conn, 5s);
    if (end == util::PeerEnd::ended) conn->close();
    else common::take_back_frame(*conn);
    return end;
  });
}

TEST_F(PacedLoop, ABacklogComesOutOneBatchPerOpeningAndWhatIsHeldStaysWaiting) {
  constexpr int kRows = 120;
  for (int i = 0; i < kRows; ++i) spool("peer", "backlog message " + std::to_string(i));
  PollLoop loop = make_loop();

  std::size_t units = 0;
  const SpoolShown first = loop.show_waiting_rows(true);
  ASSERT_EQ(first.shown, lines.size());
  EXPECT_TRUE(first.held);
  for (const std::string& line : lines) units += monitor_units(line) + 1;
  EXPECT_LE(units, PACED_BATCH_LIMIT + 1);
  ASSERT_GT(lines.size(), 10u);
  ASSERT_LT(lines.size(), static_cast<std::size_t>(kRows));
  // Nothing held was marked: every row not printed still waits.
  EXPECT_EQ(waiting(), kRows - static_cast<std::int64_t>(lines.size()));
  EXPECT_TRUE(loop.holding());

  // While the pace holds, nothing more comes out.
  const std::size_t first_batch = lines.size();
  clock += 100ms;
  const SpoolShown held = loop.show_waiting_rows(false);
  EXPECT_EQ(held.shown, 0u);
  EXPECT_TRUE(held.held);
  EXPECT_EQ(lines.size(), first_batch);

  // Each opening takes the next batch, until the backlog is out: in order, once.
  for (int opening = 0; waiting() > 0; ++opening) {
    ASSERT_LT(opening, kRows);
    clock = loop.pacer().opens_at(clock);
    const std::size_t before = lines.size();
    ASSERT_GT(loop.show_waiting_rows(false).shown, 0u);
    EXPECT_EQ(waiting(), kRows - static_cast<std::int64_t>(lines.size()));
    EXPECT_LE(lines.size() - before, first_batch);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back("backlog message " + std::to_string(i));
  EXPECT_EQ(bodies(), expected);
}

TEST_F(PacedLoop, WhileThePaceHoldsANewSenderIsRefusedAndSpoolsItself) {
  for (int i = 0; i < 60; ++i) spool("peer", "backlog " + std::to_string(i));
  PollLoop loop = make_loop();
  ASSERT_GT(loop.show_waiting_rows(true).shown, 0u);
  ASSERT_TRUE(loop.holding());
  const std::int64_t before = waiting();
  const std::size_t printed = lines.size();

  auto refused = sender(loop, "sent while held");
  // Steps hold (the test's clock stands still), refusing whoever comes.
  while (refused.wait_for(0ms) != std::future_status::ready) (void)loop.step();
  EXPECT_NE(refused.get(), util::PeerEnd::ended);
  EXPECT_EQ(lines.size(), printed);
  // The refused sender spools it itself (as `send` does); behind the backlog.
  spool("peer", "sent while held");
  EXPECT_EQ(waiting(), before + 1);

  // Once the pace opens, a sender is taken and its line printed at once.
  for (int opening = 0; waiting() > 0; ++opening) {
    ASSERT_LT(opening, 100);
    clock = loop.pacer().opens_at(clock);
    (void)loop.show_waiting_rows(false);
  }
  EXPECT_EQ(bodies().back(), "sent while held");
  clock = loop.pacer().opens_at(clock);
  auto taken = sender(loop, "sent while open");
  while (taken.wait_for(0ms) != std::future_status::ready) (void)loop.step();
  EXPECT_EQ(taken.get(), util::PeerEnd::ended);
  EXPECT_EQ(bodies().back(), "sent while open");
  EXPECT_EQ(waiting(), 0);
}

TEST_F(PacedLoop, AMessageTooLongForTheStreamIsLeftToTheHooksWithANotice) {
  const std::string long_body(PACED_LINE_LIMIT, 'x');
  spool("peer", "short before");
  spool("peer", long_body);
  spool("peer", "short after");
  PollLoop loop = make_loop();
  ASSERT_EQ(loop.show_waiting_rows(true).shown, 2u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"short before", "short after"}));
  EXPECT_EQ(lines[1], waiting_notice({"peer", long_body}));
  EXPECT_LE(monitor_units(lines[1]), PACED_LINE_LIMIT);
  // It waits, whole, for the hooks only.
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(waiting_for_the_poll(), 0);
  const auto rows = common::peek_all("paced", root).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, long_body);

  // A frame too long goes the same way; its sender is told it was kept.
  clock = loop.pacer().opens_at(clock);
  auto kept = sender(loop, long_body + "y");
  while (kept.wait_for(0ms) != std::future_status::ready) (void)loop.step();
  EXPECT_EQ(kept.get(), util::PeerEnd::ended);
  EXPECT_EQ(lines.back(), waiting_notice({"peer", long_body + "y"}));
  EXPECT_EQ(waiting(), 2);
  EXPECT_EQ(waiting_for_the_poll(), 0);
}

// The notice stands in for the message on the stream, so it must itself
// come through whole, whatever its sender is called.
TEST_F(PacedLoop, ANoticeFitsTheStreamWhateverItsSenderIsCalled) {
  const std::string body(2 * PACED_LINE_LIMIT, 'x');
  for (const std::string& from :
       {std::string("peer"), std::string(300, '"'), std::string(300, '<'),
        std::string(200, 'a') + "\xC3\xA9\xC3\xA9", std::string(150, '&')}) {
    const std::string notice = waiting_notice({from, body});
    EXPECT_LE(monitor_units(notice), PACED_LINE_LIMIT) << from;
    const auto at = notice.find("from=\"") + 6;
    const std::string shown = notice.substr(at, notice.find('"', at) - at);
    const std::string whole = event_attr_escape(from);
    const std::string kept = shown.ends_with("...") ? shown.substr(0, shown.size() - 3) : shown;
    EXPECT_TRUE(whole.starts_with(kept)) << "a cut falls between two characters: " << shown;
  }
}

// A frame too long for the stream that the spool cannot keep for the hooks
// is printed whole: cut by the Monitor, it is still in the stream's output
// file, where a lost message would be nowhere.
TEST_F(PacedLoop, AMessageTooLongThatTheSpoolRefusesIsPrintedWhole) {
  const std::string long_body(PACED_LINE_LIMIT, 'x');
  PollLoop loop = make_loop();
  const auto spool_file = common::spool_path(common::perch_dir("paced").value());
  std::filesystem::remove(spool_file);
  std::filesystem::create_directories(spool_file);  // no database opens here
  auto kept = sender(loop, long_body);
  while (kept.wait_for(0ms) != std::future_status::ready) (void)loop.step();
  EXPECT_EQ(kept.get(), util::PeerEnd::ended);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), event_line({"peer", long_body}));
}

TEST_F(PacedLoop, AOnceRunIsNotPaced) {
  const std::string long_body(2 * PACED_LINE_LIMIT, 'x');
  spool("peer", long_body);
  PollLoop loop = make_loop(/*once=*/true);
  EXPECT_FALSE(loop.holding());
  ASSERT_EQ(loop.show_waiting_rows(true).shown, 1u);
  EXPECT_EQ(bodies(), std::vector<std::string>{long_body});
  EXPECT_EQ(waiting(), 0);
}

}  // namespace
}  // namespace vurn
