#pragma once
// Fixtures of the `poll` tests: a data home with a poll started in it, a fake
// Claude Code plugin cache for the hand-off, and the load harness (senders
// whose every message is counted).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg/registry.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/plugin_cache.h"
#include "support/poll_registered.h"
#include "support/run_process.h"
#include "support/start_gate.h"
#include "support/streaming_child.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "support/text_match.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/sqlite.h"

namespace vurn::poll_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bin_path;
using test::StreamingChild;

/// Generous: a process start under Wine can take a few seconds.
inline constexpr auto kStartLimit = 30s;
inline constexpr auto kLineLimit = 20s;

class Poll : public test::TempHomeTest {
 protected:
  static fs::path root() { return common::vurnery_dir().value(); }

  /// Starts `vurn poll <args>` and waits until its listener is registered.
  /// With `may_end_first`, a poll that ends before it was seen registered is
  /// no failure: a `--once` poll with rows waiting shows one and ends at once.
  std::unique_ptr<StreamingChild> start_poll(const std::vector<std::string>& args,
                                             const fs::path& exe = bin_path("vurn"),
                                             bool may_end_first = false) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto child = StreamingChild::start(exe, full);
    if (!child) {
      ADD_FAILURE() << "vurn did not start";
      return nullptr;
    }
    if (!test::poll_registered(*child, args.front(), kStartLimit) &&
        !(may_end_first && child->output_ended())) {
      ADD_FAILURE() << "poll did not register; stderr: " << child->err_text();
    }
    return child;
  }

  static std::optional<common::InfoJson> record(const std::string& id) {
    return common::read_info(common::perch_dir(id).value());
  }
  static bool is_busy(const std::string& id) {
    const auto r = record(id);
    return r && r->pid.as_text() && *r->pid.as_text() == "BUSY";
  }
};

/// A fake Claude Code configuration and a copy of the built vurn in an older
/// version folder to run; `publish_newer` installs a newer version and
/// names it in the manifest.
class PollHandoff : public Poll {
 protected:
  void SetUp() override {
    Poll::SetUp();
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config()));
    env.set("VURN_UNDER_WRAPPER", std::nullopt);
    env.set("VURN_HANDOFF_CHILD", std::nullopt);
    running = install("1.10.0");
  }
  void publish_newer() {
    // The executable is in place before the manifest names it.
    newer = install("99.0.0");
    ASSERT_TRUE(test::name_in_manifest(config(), version_dir("99.0.0")));
  }
  fs::path config() const { return dir.path() / "claude"; }
  fs::path version_dir(const std::string& v) const { return test::plugin_version_dir(config(), v); }
  fs::path install(const std::string& version) const {
    fs::create_directories(config() / "plugins");
    return test::install_program(bin_path("vurn"), version_dir(version) / "bin");
  }

  test::TempDir dir;
  fs::path running;
  fs::path newer;
};

/// Senders s0..s7, each delivering `per_sender` messages "s<k>-<n>" to "load".
class PollLoad : public Poll {
 protected:
  static constexpr int kSenders = 8;
  static constexpr int kPerSender = 250;
  /// Messages each sender delivers (fewer in the short form); a test may
  /// lower it before the senders start.
  int per_sender = test::whole_or_short(kPerSender, 60);
  std::size_t total() const { return static_cast<std::size_t>(kSenders) * per_sender; }

  void start_senders() {
    go = dir.path() / "go";
    for (int k = 0; k < kSenders; ++k) {
      senders.push_back(test::TestChild::start(
          bin_path("perch_sender"), {"load", "s" + std::to_string(k), std::to_string(per_sender),
                                     util::to_utf8(go), util::to_utf8(log_of(k))}));
      ASSERT_TRUE(senders.back());
    }
    // Let every sender start its work at the same moment.
    ASSERT_TRUE(test::open_gate(go, kSenders, kStartLimit)) << "the senders did not all start";
  }
  void wait_senders() {
    for (auto& s : senders) EXPECT_EQ(s->wait(), 0);
  }
  fs::path log_of(int k) const { return dir.path() / ("log-s" + std::to_string(k)); }
  /// Where each message's delivery ended, by message name ("s3-17" -> "listener").
  std::map<std::string, std::string> roads() const {
    std::map<std::string, std::string> out;
    for (int k = 0; k < kSenders; ++k) {
      const auto text = util::read_file(log_of(k));
      EXPECT_TRUE(text) << "no log of sender " << k;
      if (!text) continue;
      std::size_t at = 0;
      for (std::size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text->substr(at, end - at);
        const auto blank = line.find(' ');
        out["s" + std::to_string(k) + "-" + line.substr(0, blank)] = line.substr(blank + 1);
      }
    }
    return out;
  }

  /// Adds every line to `seen`, failing on a malformed line or a message
  /// printed twice. Pulse lines are counted in `pulses`.
  void take(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.starts_with("PULSE_TRIGGER (")) {
        ++pulses;
        continue;
      }
      const auto m = test::match_groups(
          line, R"re(<EVENT type="msg" from="(s[0-7])">(s[0-7])-(\d+)</EVENT>)re");
      ASSERT_TRUE(m) << line;
      ASSERT_EQ((*m)[1], (*m)[2]) << line;
      ASSERT_LT(std::stoi((*m)[3]), per_sender) << line;
      EXPECT_TRUE(seen.insert((*m)[2] + "-" + (*m)[3]).second) << "printed twice: " << line;
    }
  }
  /// Reads a poll's lines until `total` messages were seen or it goes quiet.
  void read_until(StreamingChild& poll, std::size_t total, std::chrono::milliseconds quiet) {
    while (seen.size() < total) {
      auto line = poll.read_line(quiet);
      if (!line) return;
      take({*line});
    }
  }

  /// Reads a poll's lines until `total` messages were seen, or until nothing
  /// waits in the spool any more and the poll then stays quiet for `quiet`:
  /// a loaded machine may pause a poll that still has rows to hand out for
  /// longer than any quiet spell a test would care to wait for nothing.
  void read_until_drained(StreamingChild& poll, std::size_t total,
                          std::chrono::milliseconds quiet) {
    const auto give_up = std::chrono::steady_clock::now() + 3 * kLineLimit;
    while (seen.size() < total && std::chrono::steady_clock::now() < give_up) {
      if (auto line = poll.read_line(quiet)) {
        take({*line});
      } else if (common::pending_count("load", root()).value_or(0) == 0) {
        return;
      }
    }
  }

  /// True once every sender has written its log (it is about to exit).
  bool senders_finished() const {
    for (int k = 0; k < kSenders; ++k) {
      if (!util::exists(log_of(k))) return false;
    }
    return true;
  }
  /// The closing count of a run that must lose and double nothing: every
  /// message whose sender was told "delivered" or "spooled" was printed
  /// once. A message the spool refused (its sender was told it is lost, as
  /// `vurn send` says and exits 1) is counted apart.
  void expect_every_message_printed_once() {
    const std::size_t kTotal = total();
    const auto road = roads();
    ASSERT_EQ(road.size(), kTotal);
    std::map<std::string, std::int64_t> in_spool;  // body -> delivered
    {
      auto db = common::open_spool("load", root()).value();
      auto rows = db.prepare("SELECT body, delivered FROM messages").value();
      while (rows.step().value()) in_spool[rows.get_text(0).value()] = rows.get_int64(1).value();
    }
    std::size_t spooled = 0, missing = 0, refused = 0;
    for (const auto& [name, where] : road) {
      spooled += where == "spooled";
      if (where != "listener" && where != "spooled") {
        ++refused;
        EXPECT_FALSE(seen.contains(name)) << name << " was refused by the spool yet printed";
        continue;
      }
      if (!seen.contains(name)) {
        ++missing;
        const auto row = in_spool.find(name);
        ADD_FAILURE() << name << " (" << where << ") was never printed; "
                      << (row == in_spool.end() ? "it is not in the spool"
                          : row->second == 1    ? "its spool row is marked delivered"
                                                : "its spool row still waits");
        if (missing > 20) break;
      }
    }
    std::printf("[ load ] %zu of %zu messages went through the spool, %zu refused by it\n", spooled,
                kTotal, refused);
    EXPECT_EQ(seen.size() + refused, kTotal);
    EXPECT_EQ(common::pending_count("load", root()).value_or(-1), 0);
  }

  test::TempDir dir;
  fs::path go;
  std::vector<std::unique_ptr<test::TestChild>> senders;
  std::set<std::string> seen;
  std::size_t pulses = 0;
};

/// The load harness, with the spool read however it is (a refusing spool
/// reads as empty) and the count of a run that may not lose nor double.
class PromiseLoad : public PollLoad {
 protected:
  /// Body -> delivered, of every row of the perch's spool; empty when the
  /// spool cannot be read.
  static std::map<std::string, bool> spool_rows(const std::string& id) {
    std::map<std::string, bool> out;
    const fs::path file = common::perch_dir(id).value() / "spool.db";
    auto db = util::sqlite::Connection::open(file, util::sqlite::open_readwrite);
    if (!db) return out;
    auto rows = db->prepare("SELECT body, delivered FROM messages");
    if (!rows) return out;
    while (rows->step().value_or(false))
      out[rows->get_text(0).value_or("")] = rows->get_int64(1).value_or(0) == 1;
    return out;
  }

  /// Every message told "listener" was shown; every one told "spooled" was
  /// shown or still waits; none told anything else was shown. Returns how
  /// many of each kind there were.
  std::map<std::string, std::size_t> expect_kept(const std::string& id) {
    const auto road = roads();
    EXPECT_EQ(road.size(), total());
    const auto rows = spool_rows(id);
    std::map<std::string, std::size_t> counts;
    for (const auto& [name, where] : road) {
      ++counts[where];
      const bool shown = seen.contains(name);
      if (where == "listener") {
        EXPECT_TRUE(shown) << name << " was delivered yet never shown";
      } else if (where == "spooled") {
        const auto row = rows.find(name);
        EXPECT_TRUE(shown || (row != rows.end() && !row->second))
            << name << " was spooled yet is neither shown nor waiting";
      } else {
        EXPECT_FALSE(shown) << name << " was refused (" << where << ") yet shown";
      }
    }
    return counts;
  }

  /// `poll <id> --once --pulse-interval 1` one run after another until the
  /// senders have finished and a run found nothing. Every run prints one
  /// line; its standard error is added to `errors`.
  void once_runs(const std::string& id, std::string& errors) {
    for (std::size_t runs = 0;; ++runs) {
      ASSERT_LT(runs, 3 * total() + 50) << "runs that never end the count";
      const bool finished_before = senders_finished();
      const auto r =
          test::run_process(bin_path("vurn"), {"poll", id, "--once", "--pulse-interval", "1"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      errors += r.err;
      const std::size_t pulses_before = pulses;
      take({r.out.substr(0, r.out.size() - 1)});
      if (pulses > pulses_before && finished_before) return;
    }
  }
};

}  // namespace vurn::poll_test
