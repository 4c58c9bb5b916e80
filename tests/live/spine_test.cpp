// The supervisors: the report's id, the Touch's scan of the wrapper pid
// files (dead, alive, not a wrapper, handed off), and the Spine and Touch
// run as processes.
#include "live/spine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "live/live_home.h"
#include "live/wrapper_pid_file.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/process_info.h"
#include "util/process_tree.h"
#include "util/spawn.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExtractPsycheDeadId, TakesOnlyAPlainIdAfterTheMarker) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"PSYCHE_DEAD: ", std::nullopt},
      {"PSYCHE_DEAD:    \n", std::nullopt},
      {"<EVENT type=\"msg\" from=\"x\">hello world</EVENT>", std::nullopt},
      {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"<EVENT type=\"msg\" from=\"touch-x\">PSYCHE_DEAD: alpha-psyche</EVENT>", "alpha-psyche"},
      {"PSYCHE_DEAD: foo\nother content", "foo"},
      {"PSYCHE_DEAD: foo\r\n", "foo"},
      {"  PSYCHE_DEAD:  a_b-9  ", "a_b-9"},
      {"psyche_dead: alpha-psyche", std::nullopt},
      {"PSYCHE_DEAD:alpha-psyche", std::nullopt},
      {"PSYCHE_DEAD: two words", std::nullopt},
      {"PSYCHE_DEAD: ../etc/passwd", std::nullopt},
      {"PSYCHE_DEAD: a.b", std::nullopt},
      {"PSYCHE_DEAD: caf\xc3\xa9", std::nullopt},
      {"PSYCHE_DEAD: bad id\nPSYCHE_DEAD: good", std::nullopt},  // the first marker counts
      {"x PSYCHE_DEAD: first<b>PSYCHE_DEAD: second", "first"},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(live::extract_psyche_dead_id(text), id) << text;
}

class Supervisors : public test::LiveHome {
 protected:
  void TearDown() override {
    // Most have ended by now, and their numbers may be other tests' already.
    for (const std::uint32_t pid : mine_) (void)test::end_if_in_this_home(pid);
    LiveHome::TearDown();
  }

  /// A stand-in wrapper of `self`, detached (so a killed one is reaped).
  std::uint32_t standin(const std::string& self) {
    const auto pid = util::spawn_detached_no_inherit(test::bin_path("vurn_wrapper_standin"),
                                                     {"_psyche-wrapper", self, "60", "1", "s"}, {});
    EXPECT_TRUE(pid) << pid.error();
    if (!pid) return 0;
    mine_.push_back(*pid);
    return *pid;
  }
  /// A live Self with its Psyche perch in service.
  void live_self(const std::string& id) {
    add({.id = id, .state = common::PerchState::Live});
    add({.id = id + "-psyche", .state = common::PerchState::Psyche});
  }
  static void point(const std::string& self, std::uint32_t pid) {
    ASSERT_TRUE(
        util::atomic_write_string(common::wrapper_pid_file(self).value(), std::to_string(pid)));
  }
  static void end(std::uint32_t pid) {
    util::kill_process(pid);
    ASSERT_TRUE(test::eventually(30s, [&] { return test::gone_from_this_home(pid); }))
        << "process " << pid << " still runs";
  }

  std::vector<std::uint32_t> mine_;
};

TEST_F(Supervisors, TheScanReportsEachDeadWrapperOnce) {
  live_self("alive");
  point("alive", standin("alive"));
  live_self("dead");
  const std::uint32_t gone = standin("dead");
  point("dead", gone);
  end(gone);
  live_self("stranger");  // the pid now belongs to a program that is not its wrapper
  auto other = sleeper("vurn-other");
  ASSERT_TRUE(other);
  // Until its start is through, what it runs cannot be told.
  (void)test::eventually(60s, [&] { return util::process_arguments(other->pid()).has_value(); });
  point("stranger", other->pid());
  live_self("stopped");     // no pid file: stopped or ended by itself
  add({.id = "listener"});  // not a live Self: never looked at
  point("listener", gone);

  live::TouchScanner scanner;
  auto first = scanner.scan();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"dead-psyche", "stranger-psyche"}));
  EXPECT_TRUE(scanner.scan().empty()) << "a death is reported once";

  // A new wrapper that dies in its turn is a new death.
  const std::uint32_t next = standin("dead");
  point("dead", next);
  EXPECT_TRUE(scanner.scan().empty());
  end(next);
  EXPECT_EQ(scanner.scan(), std::vector<std::string>{"dead-psyche"});
}

// A wrapper that runs but cannot be looked at for a moment (Windows refuses
// the look now and then under load) is no death: only what the scan can
// tell is gone, or plainly another program, is reported.
TEST_F(Supervisors, AWrapperThatCannotBeLookedAtForAMomentIsNotReported) {
  live_self("busy");
  point("busy", 4242);
  live::WrapperCheck seen = live::WrapperCheck::unreadable;
  live::TouchScanner scanner([&](std::uint32_t, std::string_view) { return seen; });
  EXPECT_TRUE(scanner.scan().empty());
  EXPECT_TRUE(scanner.scan().empty());
  seen = live::WrapperCheck::wrapper;
  EXPECT_TRUE(scanner.scan().empty());
  seen = live::WrapperCheck::not_wrapper;
  EXPECT_EQ(scanner.scan(), std::vector<std::string>{"busy-psyche"});
  seen = live::WrapperCheck::unreadable;
  EXPECT_TRUE(scanner.scan().empty()) << "a death is reported once";
}

TEST_F(Supervisors, HandOffsAreNeverReported) {
  // One thread hands off as a wrapper does (the successor runs and the pid
  // file names it before the old one ends) while the scan runs without pause.
  live_self("h");
  std::uint32_t current = standin("h");
  point("h", current);
  std::atomic<bool> done{false};
  constexpr int kHandOffs = 12;
  std::thread handing([&] {
    for (int i = 0; i < kHandOffs; ++i) {
      const std::uint32_t successor = standin("h");
      point("h", successor);
      end(current);
      current = successor;
      std::this_thread::sleep_for(50ms);
    }
    done = true;
  });
  live::TouchScanner scanner;
  std::size_t scans = 0, reports = 0;
  while (!done) {
    reports += scanner.scan().size();
    ++scans;
  }
  handing.join();
  EXPECT_EQ(reports, 0u) << "over " << scans << " scans and " << kHandOffs << " hand-offs";
  EXPECT_GT(scans, static_cast<std::size_t>(kHandOffs));
}

TEST_F(Supervisors, ASpineLeavesTheRecordItsBootWritesToTheBoot) {
  // A boot writes the Spine's record in place after the start, holding the
  // start lock; a Spine writing its own meanwhile lets a reader find it torn.
  const fs::path dir = common::perch_dir("sp").value();
  common::InfoJson info;
  {
    const auto lock = util::FileLock::acquire(
        common::spine_start_lock_path(common::vurnery_dir().value(), "sp"), 30s);
    ASSERT_TRUE(lock);
    const auto pid = util::spawn_detached_no_inherit(test::bin_path("vurn"),
                                                     {"_spine-wrapper", "sp", "sp-touch"}, {});
    ASSERT_TRUE(pid) << pid.error();
    mine_.push_back(*pid);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(util::exists(common::info_path(dir))) << "written before the boot was through";

    fs::create_directories(dir);
    info = common::InfoJson::make("sp", "listen", *pid, "", common::PerchState::Spine, std::nullopt,
                                  std::nullopt);
    info.started = "as the boot wrote it";
    ASSERT_TRUE(common::write_info(dir, info));
    ASSERT_TRUE(util::touch_file(common::ready_path(dir)));
  }
  const fs::path touch_dir = common::perch_dir("sp-touch").value();
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(common::spine_log_path(dir)); }));
  EXPECT_TRUE(test::eventually(60s, [&] { return util::exists(common::info_path(touch_dir)); }));
  EXPECT_EQ(common::read_info(dir), info);
  if (const auto touch = common::get_pid_from_info(touch_dir)) mine_.push_back(*touch);
  EXPECT_EQ(vurn({"stop", "sp"}).exit_code, 0);
}

TEST_F(Supervisors, TheTouchReportsAKilledWrapperToTheSpineWithinItsScanPeriod) {
  // The agent's Self perch is gone from service, so the Spine logs the
  // report and revives nothing.
  add({.id = "k", .state = common::PerchState::Live, .ready = false});
  add({.id = "k-psyche", .state = common::PerchState::Psyche});
  live_self("calm");
  std::uint32_t calm = standin("calm");
  point("calm", calm);
  const std::uint32_t doomed = standin("k");
  point("k", doomed);

  const auto boot = vurn({"live", "boot-spine", "sp"});
  ASSERT_EQ(boot.exit_code, 0) << boot.err;
  EXPECT_TRUE(boot.out.starts_with("started spine sp: pid ")) << boot.out;
  const auto spine_pid = common::get_pid_from_info(common::perch_dir("sp").value());
  ASSERT_TRUE(spine_pid);
  mine_.push_back(*spine_pid);
  const auto again = vurn({"live", "boot-spine", "sp"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "spine sp is already running (pid " + std::to_string(*spine_pid) +
                           "); nothing started\n");

  const fs::path touch_log = common::perch_dir("sp-touch").value() / "touch.log";
  const fs::path spine_log = common::perch_dir("sp").value() / "spine.log";
  ASSERT_TRUE(test::eventually(60s, [&] { return util::exists(touch_log); }));
  const auto touch = common::read_info(common::perch_dir("sp-touch").value());
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->state, common::PerchState::Touch);
  EXPECT_EQ(common::read_info(common::perch_dir("sp").value())->state, common::PerchState::Spine);
  if (const auto t = touch->pid.as_number()) mine_.push_back(*t);

  // Three hand-offs of the calm agent, spread over more than a scan period.
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t successor = standin("calm");
    point("calm", successor);
    end(calm);
    calm = successor;
    std::this_thread::sleep_for(live::TOUCH_SCAN_PERIOD / 2);
  }
  end(doomed);
  const auto killed_at = std::chrono::steady_clock::now();
  std::string log;
  (void)test::eventually(
      live::TOUCH_SCAN_PERIOD + 30s,
      [&] {
        log = util::read_file(spine_log).value_or("");
        return log.find("the Self k is gone; not reviving it") != std::string::npos;
      },
      50ms);
  const auto took = std::chrono::steady_clock::now() - killed_at;
  ASSERT_NE(log.find("PSYCHE_DEAD reported for k-psyche"), std::string::npos) << log;
  // The scan period, with room for a loaded machine.
  EXPECT_LT(took, live::TOUCH_SCAN_PERIOD + 10s);
  const std::string touched = util::read_file(touch_log).value_or("");
  EXPECT_EQ(touched.find("calm-psyche"), std::string::npos) << touched;
  // The Spine notes the calm agent's period and says nothing else of it.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("calm") != std::string::npos) {
      EXPECT_NE(line.find("] watching calm (wrapper pid "), std::string::npos) << line;
    }
  }

  // A stop of the Spine takes the Touch with it.
  const auto stop = vurn({"stop", "sp"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  const auto touch_pid = touch->pid.as_number();
  (void)test::eventually(
      30s,
      [&] {
        return test::gone_from_this_home(*spine_pid) &&
               (!touch_pid || test::gone_from_this_home(*touch_pid));
      },
      50ms);
  EXPECT_TRUE(test::gone_from_this_home(*spine_pid));
  if (touch_pid) {
    EXPECT_TRUE(test::gone_from_this_home(*touch_pid));
  }
}

}  // namespace
}  // namespace vurn
