#pragma once
// A throwaway world for running the Psyche wrapper as its own process: a data
// home with the Self perch "t" (its Claude Code process a sleeping helper the
// test can end) and the Psyche perch "t-psyche", a Claude configuration
// folder with no plugin installed, and the wrapper's debug log to watch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msg/registry.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_child.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_tree.h"
#include "util/subprocess.h"

namespace vurn::test {

using namespace std::chrono_literals;

inline constexpr const char* kSelfSession = "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9";

class WrapperWorld : public TempHomeTest {
 public:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"VURN_SESSION_ID", "VURN_UNDER_WRAPPER", "VORQ_WRAPPER_HANDOFF",
                             "VURN_HANDOFF_CHILD", "VURN_ECHO_COMMUNE"}) {
      env.set(name, std::nullopt);
    }
    fs::create_directories(config_dir());
    env.set("CLAUDE_CONFIG_DIR", util::to_utf8(config_dir()));
    self_parent = TestChild::start(bin_path("subprocess_child"), {"sleep", "600"});
    ASSERT_TRUE(self_parent);
    add_perch("t", common::PerchState::Live, self_parent->pid(), kSelfSession);
    add_perch("t-psyche", common::PerchState::Psyche, std::nullopt, "");
  }

  void TearDown() override {
    stop_wrapper();
    TempHomeTest::TearDown();
  }

  fs::path config_dir() const { return scratch.path() / "claude-config"; }
  fs::path psyche_dir() const { return common::perch_dir("t-psyche").value(); }
  fs::path log_path() const { return psyche_dir() / "wrapper.log"; }
  fs::path psyche_ready() const { return psyche_dir() / "ready"; }

  void add_perch(const std::string& id, common::PerchState state,
                 std::optional<std::uint32_t> parent, const std::string& session) {
    const fs::path dir = common::perch_dir(id).value();
    fs::create_directories(dir);
    common::InfoJson info =
        common::InfoJson::make(id, "listen", 0, session, state, parent, std::nullopt);
    info.pid = common::PidValue::text("BUSY");
    ASSERT_TRUE(common::write_info(dir, info));
    ASSERT_TRUE(util::touch_file(dir / "ready"));
  }

  /// Starts `exe _psyche-wrapper t <period> 1 t-psyche-0` with `child_env`
  /// as its whole environment (empty: this process's).
  void start_wrapper(std::uint64_t period, const fs::path& exe = bin_path("vurn"),
                     util::EnvList child_env = {}, std::optional<fs::path> cwd = std::nullopt) {
    util::SubprocessOptions options;
    options.program = exe;
    options.args = {"_psyche-wrapper", "t", std::to_string(period), "1", "t-psyche-0"};
    options.env = std::move(child_env);
    options.cwd = std::move(cwd);
    options.out = util::Stdio::inherit;
    options.err = util::Stdio::inherit;
    auto started = util::Subprocess::start(options);
    ASSERT_TRUE(started) << started.error();
    wrapper = std::make_unique<util::Subprocess>(std::move(*started));
  }

  std::string log_text() const { return util::read_file(log_path()).value_or(""); }

  std::size_t log_count(const std::string& needle) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  /// Waits until the log holds `needle` at least `times` times.
  bool wait_for_log(const std::string& needle, std::size_t times = 1,
                    std::chrono::seconds limit = 90s) const {
    return eventually(limit, [&] { return log_count(needle) >= times; });
  }

  /// The pid of the inner poll listening on the Psyche perch now (a number
  /// left in the record may already be another test's process).
  std::optional<std::uint32_t> inner_poll() const {
    const auto info = common::read_info(psyche_dir());
    if (!info) return std::nullopt;
    const auto pid = info->pid.as_number();
    if (!pid || !runs_in_this_home(*pid)) return std::nullopt;
    return pid;
  }

  /// Waits for an inner poll other than `before` and returns it.
  std::optional<std::uint32_t> wait_inner_poll(std::optional<std::uint32_t> before = std::nullopt,
                                               std::chrono::seconds limit = 90s) const {
    std::optional<std::uint32_t> pid;
    if (eventually(limit, [&] { return (pid = inner_poll()) && pid != before; })) return pid;
    return std::nullopt;
  }

  /// Waits until an inner poll has put the perch in service (its record,
  /// then the `ready` file, then its registry row), so removing `ready` now
  /// sticks. The record alone is not enough: `ready` is there from before
  /// the poll, and a poll slowed by load would touch it again after the test
  /// had removed it.
  bool wait_listening(std::chrono::seconds limit = 90s) const {
    const auto root = common::vurnery_dir().value();
    return eventually(limit, [&] {
      const auto pid = inner_poll();
      return pid && common::lookup_pid("t-psyche", root) == pid && util::exists(psyche_ready());
    });
  }

  /// Ends the current inner poll from outside, as a host that ends idle
  /// processes would: it exits with nothing printed.
  void kill_inner_poll() {
    const auto pid = wait_inner_poll();
    ASSERT_TRUE(pid) << log_text();
    util::kill_process(*pid);
    (void)eventually(30s, [&] { return gone_from_this_home(*pid); });
  }

  /// The wrapper's exit status, waiting up to `limit`.
  std::optional<std::int32_t> wait_wrapper(std::chrono::seconds limit = 90s) {
    if (!wrapper) return std::nullopt;
    return wrapper->wait(util::deadline_in(limit));
  }

  /// Takes the Psyche perch out of service and ends the inner poll, so a
  /// wrapper still running ends by itself; one that does not is killed.
  void stop_wrapper() {
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
      fs::remove(psyche_ready(), ec);
      const bool ours = wrapper && !wrapper->exit_code();
      const bool successor = other_wrapper && runs_in_this_home(*other_wrapper);
      if (!ours && !successor) break;
      if (const auto pid = inner_poll()) util::kill_process(*pid);
      if (ours) (void)wrapper->wait(util::deadline_in(200ms));
      else std::this_thread::sleep_for(200ms);
    }
    if (wrapper && !wrapper->exit_code()) {
      ADD_FAILURE() << "the wrapper did not end by itself:\n" << log_text();
      wrapper->kill();
      (void)wrapper->wait();
    }
    if (other_wrapper && runs_in_this_home(*other_wrapper)) {
      ADD_FAILURE() << "the successor wrapper did not end by itself:\n" << log_text();
      util::kill_process(*other_wrapper);
    }
    if (const auto pid = inner_poll()) util::kill_process(*pid);
  }

  TempDir scratch;
  std::unique_ptr<TestChild> self_parent;
  std::unique_ptr<util::Subprocess> wrapper;
  /// A wrapper this test did not start itself (a hand-off successor).
  std::optional<std::uint32_t> other_wrapper;
};

}  // namespace vurn::test
