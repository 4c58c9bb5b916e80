#pragma once
// The Psyche wrapper against the fake `claude` and `tazu` (support/fake_claude.h)
// in the world of wrapper_world.h: the fake first on PATH, its script, the
// wrapper run as its own process or in this one (with short time limits),
// `live revive` of the agent, and newer versions installed for a hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/context_versioning.h"
#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/psyche_wrapper.h"
#include "live/wrapper/wrapper_log_texts.h"
#include "live/wrapper_pid_file.h"
#include "msg/delivery.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "support/eventually.h"
#include "support/fake_claude.h"
#include "support/plugin_cache.h"
#include "support/spooled.h"
#include "support/streaming_child.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/process_tree.h"
#include "util/subprocess.h"
#include "wrapper_world.h"

namespace vurn::test {

namespace fs = std::filesystem;
namespace logtext = live::wrapper::logtext;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char* kPsycheSession = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kTazuSession = "66666666-7777-8888-9999-aaaaaaaaaaaa";

#ifdef _WIN32
inline constexpr char kPathSep = ';';
#else
inline constexpr char kPathSep = ':';
#endif

inline std::string program_name(const FakeClaudeCall& call) {
  return util::to_utf8(util::u8path(call.argv0).stem());
}

/// The tool rule of a Psyche whose wrapper runs `exe`.
inline std::string rule_of(const fs::path& exe = bin_path("vurn")) {
  return live::wrapper::allowed_tools_rule(live::wrapper::context_save_command(exe));
}

inline bool is_fresh_start(const FakeClaudeCall& call) {
  return std::find(call.args.begin(), call.args.end(), "--resume") == call.args.end();
}

inline bool has_resume(const FakeClaudeCall& call, const std::string& session) {
  const auto& a = call.args;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--resume" && a[i + 1] == session) return true;
  }
  return false;
}

class Wrapper : public WrapperWorld {
 protected:
  void SetUp() override {
    WrapperWorld::SetUp();
    if (HasFatalFailure()) return;
    const auto [name, value] = fake.env_entry();
    env.set(name.c_str(), value);
    env.set("PATH", util::to_utf8(fake.bin()) + kPathSep + util::env_utf8("PATH").value_or(""));
  }

  /// The fresh start's answer, naming the Psyche session.
  void script_init(const std::string& session = kPsycheSession) {
    fake.script(json{{"result", "Ready."}, {"session_id", session}}.dump());
  }
  void script_answer(const std::string& result) { fake.script(json{{"result", result}}.dump()); }

  bool wait_calls(std::size_t n, std::chrono::seconds limit = 90s) {
    return eventually(limit, [&] { return fake.calls().size() >= n; });
  }

  /// The rows waiting for `id`, less the context store's notice that `git`
  /// is missing: a fresh start versions the context, and on a machine
  /// without `git` (Wine) that tells the Self so, beside what the wrapper sent.
  std::vector<common::SpooledMessage> waiting(const std::string& id) {
    auto rows = spooled(id);
    std::erase_if(rows, [](const auto& m) { return m.body == live::GIT_MISSING_WARNING; });
    return rows;
  }

  /// Removes the Psyche's `ready` file. On Windows a process that has it
  /// open at that moment makes the removal fail with a sharing violation,
  /// so it is tried again for a while.
  bool remove_ready() {
    return eventually(10s, [&] {
      std::error_code ec;
      fs::remove(psyche_ready(), ec);
      return !ec;
    });
  }

  /// The Psyche's spool stops taking rows, as on a full disk; a listener
  /// still hands messages over. A folder takes the database's place, so an
  /// inner poll that still holds the old file open cannot write a valid
  /// database back there. Where an open file cannot be removed (Windows),
  /// the database and its log are overwritten with garbage in place.
  void break_psyche_spool() {
    std::error_code ec;
    for (const char* name : {"spool.db-wal", "spool.db-shm"}) fs::remove(psyche_dir() / name, ec);
    if (!fs::remove(psyche_dir() / "spool.db", ec) ||
        !fs::create_directory(psyche_dir() / "spool.db", ec)) {
      for (const char* name : {"spool.db", "spool.db-wal"}) {
        if (util::exists(psyche_dir() / name)) {
          ASSERT_TRUE(util::write_file(psyche_dir() / name, std::string(65536, 'x')));
        }
      }
    }
  }
  /// The spool takes rows again: what stood in the database's place goes,
  /// and the next row makes a fresh one.
  bool repair_psyche_spool() {
    return eventually(10s, [&] {
      std::error_code ec;
      for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
        fs::remove_all(psyche_dir() / name, ec);
        if (ec) return false;
      }
      return true;
    });
  }

  /// With a wrapper running: a message whose turn fails while the spool
  /// refuses it, until the turn that feeds it again from memory has begun
  /// (the spool having refused it once more); then the spool works again.
  void feed_again_from_memory_only() {
    ASSERT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
    ASSERT_TRUE(wait_registered());
    ASSERT_NO_FATAL_FAILURE(break_psyche_spool());
    (void)vurn::deliver_body("t-psyche", "peer", "no room");
    ASSERT_TRUE(wait_for_log(logtext::FEEDING_AGAIN)) << log_text();
    ASSERT_TRUE(wait_calls(3)) << log_text();
    ASSERT_TRUE(repair_psyche_spool());
  }

  /// A wrapper configuration for a run in this process, with time limits
  /// short enough for a test.
  live::wrapper::WrapperConfig short_config() const {
    live::wrapper::WrapperConfig config;
    config.self_id = "t";
    config.period = 3600;
    config.gen = 1;
    config.session_name = "t-psyche-0";
    config.exe = bin_path("vurn");
    // Far above what a turn of the fake takes, even under Wine on a busy
    // machine: a turn ended by its limit is one that failed.
    config.turn_timeout = 20s;
    config.retry_delay = 200ms;
    config.session_retry_delay = 200ms;
    config.turn_report_every = 1s;
    config.stop_requested = [this] { return stop.load(); };
    return config;
  }

  /// `vurn live revive t` in a folder of the test's own (the agent-id
  /// history goes there); its wrapper is then the one TearDown ends.
  util::SubprocessResult revive() {
    util::SubprocessOptions options;
    options.program = bin_path("vurn");
    options.args = {"live", "revive", "t", "--period", "3600"};
    options.cwd = scratch.path();
    const auto ran = util::run_subprocess(options, {}, util::deadline_in(120s));
    EXPECT_TRUE(ran) << ran.error();
    if (!ran) return {};
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
    other_wrapper = live::read_wrapper_pid("t");
    return *ran;
  }

  /// Waits until an inner poll's listener is registered, so a message sent
  /// now goes to it rather than to the spool.
  bool wait_registered(std::chrono::seconds limit = 90s) const {
    return eventually(limit, [&] {
      const auto poll = inner_poll();
      return poll && common::lookup_pid("t-psyche", common::vurnery_dir().value()) == poll;
    });
  }

  /// Whether process `pid` is gone within `limit`. Under Wine an ended
  /// process can still be opened for a moment after its handle signalled,
  /// and its number can go to another test's process at once.
  static bool gone_soon(std::uint32_t pid, std::chrono::seconds limit = 10s) {
    return eventually(limit, [&] { return gone_from_this_home(pid); });
  }

  /// Whether the agent of the fake's call `n` is gone within `limit`. Wine
  /// gives an ended process's number to the next process at once, even to
  /// one of this test's (a later call, an inner poll): a number that a later
  /// call ran as, or that now runs another program than the fake, names the
  /// call's process no more.
  bool call_gone_soon(std::size_t n, std::chrono::seconds limit = 10s) const {
    const std::uint32_t pid = call_pid(n);
    const auto taken_over = [&] {
      const std::size_t calls = fake.calls().size();
      for (std::size_t later = n + 1; later < calls; ++later) {
        if (call_pid(later) == pid) return true;
      }
      const auto name = util::process_name(pid);
      return name && *name != fake.claude().filename().string() &&
             *name != fake.tazu().filename().string();
    };
    return eventually(limit, [&] { return gone_from_this_home(pid) || taken_over(); });
  }

  /// The pid the fake's call `n` ran as.
  std::uint32_t call_pid(std::size_t n) const {
    const auto record =
        util::read_file(fake.bin().parent_path() / ("call-" + std::to_string(n)) / "record.json");
    EXPECT_TRUE(record) << "no call " << n;
    return record ? json::parse(*record).value("pid", 0u) : 0u;
  }

  /// The line the peer's stream shows for a reply of the Psyche.
  static std::string reply_line(const std::string& text) {
    return "<EVENT type=\"msg\" from=\"t-psyche\">" + text + "</EVENT>";
  }

  /// Revives the agent whose wrapper is gone and checks that the message
  /// `message`, which waited in the spool, is answered once: the peer gets
  /// `reply` and nothing more, and `message` reached `fed` runs in all.
  void expect_revive_answers(const std::string& message, const std::string& reply,
                             std::size_t fed) {
    script_init();
    script_answer("<REPLY>" + reply + "</REPLY>");
    auto peer = StreamingChild::start(bin_path("vurn"), {"poll", "peer", "listen"});
    ASSERT_TRUE(peer);
    (void)revive();
    const auto line = peer->read_line(120s);
    ASSERT_TRUE(line) << log_text();
    EXPECT_EQ(*line, reply_line(reply));
    EXPECT_EQ(calls_with(message), fed);
    EXPECT_TRUE(peer->read_lines_until_quiet(500ms).empty()) << "answered once";
  }

  /// The fake's calls whose input holds `text`.
  std::size_t calls_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& call : fake.calls()) n += call.input.find(text) != std::string::npos;
    return n;
  }

  FakeClaude fake;
  /// What `short_config`'s stop request reads.
  std::atomic<bool> stop{false};
};

/// The wrapper of `config` run on a thread of this process. However the test
/// ends, the loop ends with it: the Psyche perch goes out of service and
/// every inner poll is ended until it has.
class InProcessWrapper {
 public:
  InProcessWrapper(Wrapper& world, live::wrapper::WrapperConfig config) : world_(world) {
    thread_ = std::thread([this, config = std::move(config)]() mutable {
      ended_ = live::wrapper::run_psyche_wrapper(std::move(config));
      done_ = true;
    });
  }
  InProcessWrapper(const InProcessWrapper&) = delete;
  InProcessWrapper& operator=(const InProcessWrapper&) = delete;
  ~InProcessWrapper() {
    std::error_code ec;
    while (!done_) {
      fs::remove(world_.psyche_ready(), ec);
      if (const auto pid = world_.inner_poll()) util::kill_process(*pid);
      std::this_thread::sleep_for(50ms);
    }
    thread_.join();
  }

  /// How the run ended, waiting up to `limit`.
  std::optional<live::wrapper::WrapperEnd> wait(std::chrono::seconds limit = 90s) {
    if (!eventually(limit, [&] { return done_.load(); })) return std::nullopt;
    return ended_;
  }

 private:
  Wrapper& world_;
  std::atomic<bool> done_{false};
  live::wrapper::WrapperEnd ended_{};
  std::thread thread_;
};

// ---- hand-off to a newer installed version -----------------------------------

class WrapperHandoff : public Wrapper {
 protected:
  fs::path version_dir(const std::string& v) const { return plugin_version_dir(config_dir(), v); }
  fs::path install(const std::string& version) const {
    return install_program(bin_path("vurn"), version_dir(version));
  }
  void point_manifest_at(const std::string& version) const {
    ASSERT_TRUE(name_in_manifest(config_dir(), version_dir(version)));
  }

  /// Installs version 1.10.0, starts the wrapper from it (the pid file naming
  /// it) and waits for its session; its pid.
  std::uint32_t start_installed_wrapper() {
    const fs::path exe = install("1.10.0");
    point_manifest_at("1.10.0");
    start_wrapper(3600, exe);
    if (!wrapper) return 0;
    EXPECT_TRUE(util::atomic_write_string(common::wrapper_pid_file("t").value(),
                                          std::to_string(wrapper->pid())));
    EXPECT_TRUE(wait_for_log(logtext::SESSION_STARTED)) << log_text();
    return wrapper->pid();
  }
};

}  // namespace vurn::test
