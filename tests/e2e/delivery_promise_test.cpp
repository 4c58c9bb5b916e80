// What a sender is told holds on every road: "delivered" only once the
// message is the listener's to show, "spooled" only once it is in the spool,
// and otherwise the truth (the spool refused it). Each test counts what was
// sent, shown and left, and fails on any message told "delivered" or
// "spooled" that is neither shown nor waiting, and on any shown twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/poll_fixtures.h"
#include "msg/protocol.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/net.h"
#include "util/path.h"
#include "util/process.h"
#include "util/sqlite.h"

namespace vurn {
namespace {

using namespace poll_test;
using test::run_process;
namespace sql = util::sqlite;

// The spool refuses while frames reach a stream poll that is stopped (and
// started again) now and then, so that its release meets frames in flight,
// and while `--once` runs follow one another, each released after its one
// event: a frame whose sender is still waiting at a release is refused, so
// that sender tries the spool itself and is told the truth when that fails
// too. Nothing told "delivered" or "spooled" is lost, and no release has to
// drop a frame.
TEST_F(PromiseLoad, ASpoolThatRefusesDuringReleaseLosesNothingItsSendersWereToldWasKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> refuse;
    /// Whether messages can still reach the spool in the end.
    bool recovers;
  };
  std::unique_ptr<sql::Connection> lock;
  std::future<void> unlock;
  const std::vector<Case> cases = {
      {"a garbage database",
       [](const fs::path& dir) {
         ASSERT_TRUE(util::write_file(dir / "spool.db", std::string(8192, 'x')));
       },
       false},
      {"a directory where the database should be",
       [](const fs::path& dir) { fs::create_directories(dir / "spool.db" / "x"); }, false},
      {"a write lock held past the busy wait, then let go",
       [&](const fs::path& dir) {
         ASSERT_TRUE(common::open_spool("load", common::vurnery_dir().value()));
         lock = std::make_unique<sql::Connection>(
             sql::Connection::open(dir / "spool.db", sql::open_readwrite).value());
         ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
         unlock = std::async(std::launch::async, [&] {
           std::this_thread::sleep_for(8s);
           (void)lock->exec("COMMIT");
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::vurnery_dir().value());
    seen.clear();
    pulses = 0;
    senders.clear();
    per_sender = 60;
    const fs::path dir = common::perch_dir("load").value();
    fs::create_directories(dir);
    c.refuse(dir);
    std::string errors;
    auto poll = start_poll({"load"});
    ASSERT_TRUE(poll);
    start_senders();
    for (int stop = 1; stop <= 3; ++stop) {
      read_until(*poll, total() * stop / 8, 1s);
      const auto r = run_process(bin_path("vurn"), {"stop", "load"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(poll->wait(), 0);
      take(poll->read_lines_until_quiet(0ms));
      errors += poll->err_text();
      poll = start_poll({"load"});
      ASSERT_TRUE(poll);
    }
    read_until(*poll, total() / 2, 1s);
    ASSERT_EQ(run_process(bin_path("vurn"), {"stop", "load"}).exit_code, 0);
    EXPECT_EQ(poll->wait(), 0);
    take(poll->read_lines_until_quiet(0ms));
    errors += poll->err_text();
    once_runs("load", errors);
    wait_senders();
    if (unlock.valid()) unlock.get();
    lock.reset();
    const auto counts = expect_kept("load");
    std::printf("[ refusing spool: %s ] %zu delivered, %zu spooled, %zu told the spool refused\n",
                c.name, counts.count("listener") ? counts.at("listener") : 0,
                counts.count("spooled") ? counts.at("spooled") : 0,
                counts.count("failed") ? counts.at("failed") : 0);
    if (!c.recovers) {
      EXPECT_EQ(counts.count("spooled"), 0u);
    }
    EXPECT_EQ(errors.find("could not be kept"), std::string::npos) << errors;
  }
}

// A sender of an older kind writes its frame and closes, taking it as
// delivered; when the spool then refuses that frame at the release, the
// poll says so on standard error instead of dropping it silently.
TEST_F(PromiseLoad, AnOlderSendersFrameTheSpoolRefusesAtReleaseIsSaidNotDropped) {
  const fs::path dir = common::perch_dir("old").value();
  fs::create_directories(dir);
  ASSERT_TRUE(util::write_file(dir / "spool.db", std::string(8192, 'x')));
  auto poll = start_poll({"old", "--once", "--pulse-interval", "20"});
  ASSERT_TRUE(poll);
  const auto address = common::lookup_address("old", root()).value();
  std::vector<util::Socket> conns;
  for (int n = 0; n < 2; ++n) {
    auto conn = util::connect_to(address, 5s);
    ASSERT_TRUE(conn);
    conns.push_back(std::move(*conn));
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(common::write_message(conns[i], "old-sender", i == 0 ? "first" : "second"));
  }
  conns.clear();  // closed at once
  const auto lines = poll->read_lines_until_quiet(20s);
  EXPECT_EQ(poll->wait(), 0);
  ASSERT_EQ(lines.size(), 1u);
  const bool first = lines[0] == R"(<EVENT type="msg" from="old-sender">first</EVENT>)";
  EXPECT_TRUE(first || lines[0] == R"(<EVENT type="msg" from="old-sender">second</EVENT>)")
      << lines[0];
  const std::string err = poll->err_text();
  EXPECT_NE(err.find("a message that reached the listener could not be kept: the spool refused it"),
            std::string::npos)
      << err;
}

// A row that names a port the perch's listener does not hold: a stranger's
// server (the row's process runs, but is no listener of the perch), or
// another perch's running listener (its row copied). Kept up by a hostile
// writer while the senders deliver, it must not take a single message:
// every one is spooled and shown by the perch's own poll once, none by the
// other perch's.
TEST_F(PromiseLoad, ARegistryRowPointingElsewhereTakesNoMessage) {
  // A stranger that reads and closes quietly: the worst a stranger can do,
  // since it looks like a listener that took the frame.
  auto stranger = util::bind_loopback_listener().value();
  const std::string stranger_address = util::local_address(stranger).value();
  std::atomic<int> stranger_got{0};
  std::atomic<bool> stop{false};
  std::thread stranger_thread([&] {
    while (!stop) {
      if (!util::wait_readable(stranger, 50)) continue;
      auto conn = util::accept_waiting(stranger);
      if (!conn || !*conn) continue;
      ++stranger_got;
      char buf[256];
      (void)util::read_available(**conn, buf, sizeof buf);
      (void)util::shutdown_send(**conn);
    }
  });
  auto other = start_poll({"other"});
  ASSERT_TRUE(other);
  const auto other_row = common::lookup_agent("other", root()).value();
  struct Case {
    const char* name;
    std::string address;
    std::uint32_t pid;
  };
  const std::vector<Case> cases = {
      {"a stranger's port", stranger_address, util::current_pid()},
      {"another perch's listener", other_row.address, *other_row.pid},
  };
  // The stranger runs in this process, which the senders (other processes)
  // find to be no listener of "load".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::perch_dir("load").value());
    seen.clear();
    senders.clear();
    per_sender = 25;
    std::atomic<bool> done{false};
    const auto forge = [&] {
      auto db = common::registry_open(root()).value();
      (void)db.execute(
          "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
          {"load", c.address, static_cast<std::int64_t>(c.pid), "forged"});
    };
    forge();
    std::thread forger([&] {
      while (!done) {
        forge();
        std::this_thread::sleep_for(5ms);
      }
    });
    start_senders();
    wait_senders();
    done = true;
    forger.join();
    (void)common::unregister("load", root());
    EXPECT_TRUE(other->read_lines_until_quiet(300ms).empty()) << "the other perch was handed one";
    // The perch's own poll shows them all from the spool.
    const auto r = run_process(bin_path("vurn"), {"poll", "load", "--pulse-interval", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(r.out.substr(at, end - at));
    take(lines);
    const auto counts = expect_kept("load");
    EXPECT_EQ(counts.count("listener"), 0u);
    EXPECT_EQ(seen.size(), total());
  }
  stop = true;
  stranger_thread.join();
  EXPECT_EQ(stranger_got, 0);
}

/// Bodies "pre-<n>" from "pre", stored straight into `id`'s spool in one
/// transaction, with the flag raised.
void prefill(const std::string& id, int rows) {
  auto db = common::open_spool(id, common::vurnery_dir().value()).value();
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  for (int n = 0; n < rows; ++n) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, "
        "?3, 0, 0)",
        {"pre", "pre-" + std::to_string(n), std::int64_t{1}}));
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  ASSERT_TRUE(util::write_file(common::perch_dir(id).value() / ".has-messages", ""));
}

// `vurn stop` and `vurn live stop` while a stream poll shows a long spool
// and eight senders keep sending: the poll ends through its release, a
// frame that came during the drain went into the spool (its sender was
// refused and spooled it), and the next poll shows the rest. Every spooled
// row and every message shown once.
TEST_F(PromiseLoad, AStopDuringALongDrainWithSendersRunningLosesNothing) {
  // Enough rows that the drain still runs when the stop comes, however fast
  // a poll shows them (it claims them in batches).
  const int kPrefill = test::whole_or_short(200000, 50000);
  static const std::regex pre(R"re(<EVENT type="msg" from="pre">pre-(\d+)</EVENT>)re");
  const std::vector<std::vector<std::string>> stops = {{"stop", "load"}, {"live", "stop", "load"}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.front());
    fs::remove_all(common::vurnery_dir().value());
    seen.clear();
    senders.clear();
    per_sender = 40;
    std::set<int> pre_seen;
    const auto take_all = [&](const std::vector<std::string>& lines) {
      std::vector<std::string> rest;
      for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, pre)) {
          EXPECT_TRUE(pre_seen.insert(std::stoi(m[1])).second) << "shown twice: " << line;
        } else {
          rest.push_back(line);
        }
      }
      take(rest);
    };
    prefill("load", kPrefill);
    auto poll = start_poll({"load", "listen", "--live"}, bin_path("vurn"), true);
    ASSERT_TRUE(poll);
    // A few hundred rows out, with the senders running.
    std::vector<std::string> first;
    for (int n = 0; n < 300; ++n) {
      auto line = poll->read_line(kLineLimit);
      ASSERT_TRUE(line) << poll->err_text();
      first.push_back(*line);
    }
    take_all(first);
    start_senders();
    std::this_thread::sleep_for(300ms);
    const auto r = run_process(bin_path("vurn"), stop);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("stopped load (ended listener " + std::to_string(poll->pid()) + ")"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(poll->wait(), 0);
    take_all(poll->read_lines_until_quiet(0ms));
    EXPECT_LT(pre_seen.size(), static_cast<std::size_t>(kPrefill)) << "the drain ended first";
    wait_senders();
    // Every row not shown still waits for the next poll, and so does every
    // message that was spooled; none is marked delivered unseen.
    const auto rows = spool_rows("load");
    for (int n = 0; n < kPrefill; ++n) {
      if (pre_seen.contains(n)) continue;
      const auto row = rows.find("pre-" + std::to_string(n));
      ASSERT_TRUE(row != rows.end()) << "pre-" << n << " is gone";
      ASSERT_FALSE(row->second) << "pre-" << n << " is marked delivered but was never shown";
    }
    const auto counts = expect_kept("load");
    EXPECT_EQ(counts.count("failed"), 0u);
    std::printf(
        "[ %s during a drain ] %zu of %d rows shown before; %zu messages delivered, %zu "
        "spooled\n",
        stop.front().c_str(), pre_seen.size(), kPrefill,
        counts.count("listener") ? counts.at("listener") : 0,
        counts.count("spooled") ? counts.at("spooled") : 0);
  }
}

}  // namespace
}  // namespace vurn
