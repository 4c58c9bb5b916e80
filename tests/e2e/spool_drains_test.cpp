// The built hooks and `poll` draining one perch's spool: at the same time, against a write
// lock another process holds, and with an output nobody reads. Every row must be shown
// exactly once or stay waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/perch_home.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "support/eventually.h"
#include "support/hook_input.h"
#include "support/poll_registered.h"
#include "support/run_process.h"
#include "support/streaming_child.h"
#include "support/text_match.h"
#include "util/path.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kSession = "3c9d7e1a-5b2f-4a6e-9d8c-7b6a5f4e3d2c";
/// Generous: a process start under Wine can take a few seconds.
constexpr auto kStartLimit = 30s;

/// A Bash tool call of the session.
std::string tool_call_input() { return test::hook_input(kSession, {{"tool_name", "Bash"}}); }

class SpoolDrains : public test::PerchHome {
 protected:
  void SetUp() override {
    PerchHome::SetUp();
    dir_ = add({.id = "mine", .session = kSession, .parent_pid = own_session()});
  }
  static fs::path root() { return common::vurnery_dir().value(); }

  /// Stores `count` messages "m-<n>" from "w" in one transaction and raises the flag.
  /// (The spool_writer helper sends "w-<n>" from "w".)
  void fill(int count) {
    auto db = common::open_spool("mine", root());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int n = 0; n < count; ++n) {
      ASSERT_TRUE(
          db->execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                      "VALUES ('w', ?1, 1, 0, 0)",
                      {"m-" + std::to_string(n)}));
    }
    ASSERT_TRUE(db->exec("COMMIT"));
    ASSERT_TRUE(util::touch_file(dir_ / ".has-messages"));
  }
  std::int64_t waiting() { return common::pending_count("mine", root()).value_or(-1); }

  /// Counts the messages of one event line.
  void take_line(const std::string& line) {
    if (const auto m =
            test::match_groups(line, R"re(<EVENT type="msg" from="w">((?:m|w)-\d+)</EVENT>)re")) {
      ++shown[(*m)[1]];
    } else {
      ADD_FAILURE() << "not an event of this test: " << line;
    }
  }
  /// Counts the messages of one hook answer (empty or one JSON line).
  void take_hook_answer(const std::string& out) {
    if (out.empty()) return;
    const json j = json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out.substr(0, 200);
    const std::string context = j["hookSpecificOutput"]["additionalContext"].get<std::string>();
    ASSERT_TRUE(context.starts_with("<vurn_messages>\n")) << context.substr(0, 200);
    ASSERT_TRUE(context.ends_with("\n</vurn_messages>")) << context.substr(0, 200);
    const std::string lines = context.substr(16, context.size() - 16 - 17);
    for (std::size_t at = 0, end; at <= lines.size(); at = end + 1) {
      end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      take_line(lines.substr(at, end - at));
    }
  }
  /// Every message shown exactly once, none left waiting, and the spool says so too.
  void expect_each_shown_once(int count) {
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(count));
    for (const auto& [name, times] : shown)
      EXPECT_EQ(times, 1) << name << " shown " << times << " times";
    EXPECT_EQ(waiting(), 0);
  }

  /// Starts a stream poll of the perch and waits until its listener is registered.
  std::unique_ptr<test::StreamingChild> start_poll() {
    auto poll = test::StreamingChild::start(test::bin_path("vurn"),
                                            {"poll", "mine", "--session-id", kSession});
    if (!poll) {
      ADD_FAILURE() << "vurn did not start";
      return nullptr;
    }
    if (!test::poll_registered(*poll, "mine", kStartLimit))
      ADD_FAILURE() << "poll did not register; stderr: " << poll->err_text();
    return poll;
  }

  fs::path dir_;
  std::map<std::string, int> shown;
};

TEST_F(SpoolDrains, ConcurrentHooksAndAStreamPollHandEachRowOutOnce) {
  constexpr int kRows = 2000;
  constexpr int kLate = 300;
  constexpr int kHooks = 8;
  fill(kRows);
  // The poll starts first: on Windows a child started later could inherit
  // the hooks' output pipes and hold them open.
  auto poll = start_poll();
  ASSERT_TRUE(poll);

  // A sender keeps spooling while the drains run ("w-<n>", from "w").
  ASSERT_TRUE(util::touch_file(home() / "go"));
  std::atomic<bool> writer_done = false;
  int writer_status = -1;
  std::thread writer([&] {
    writer_status = test::run_process(test::bin_path("spool_writer"),
                                      {"write", util::to_utf8(root()), "mine", "w",
                                       std::to_string(kLate), util::to_utf8(home() / "go")})
                        .exit_code;
    writer_done = true;
  });
  // Eight hook processes at once, each running again until nothing waits.
  std::vector<std::vector<test::ProcessResult>> answers(kHooks);
  std::vector<std::thread> hooks;
  for (int k = 0; k < kHooks; ++k) {
    hooks.emplace_back([&, k] {
      const char* command = k % 2 ? "hook-prompt" : "hook-check";
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      do {
        answers[k].push_back(
            test::run_process(test::bin_path("vurn"), {command}, tool_call_input()));
      } while ((!writer_done || waiting() > 0) && std::chrono::steady_clock::now() < deadline);
    });
  }
  writer.join();
  EXPECT_EQ(writer_status, 0);
  for (auto& t : hooks) t.join();

  std::size_t hook_runs = 0, answering_runs = 0;
  for (const auto& runs : answers) {
    for (const auto& r : runs) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ++hook_runs;
      answering_runs += !r.out.empty();
      take_hook_answer(r.out);
    }
  }
  const std::size_t by_hooks = [&] {
    std::size_t n = 0;
    for (const auto& [name, times] : shown) n += static_cast<std::size_t>(times);
    return n;
  }();
  // A row the poll had taken when the spool ran dry is printed a moment later.
  for (const auto& line : poll->read_lines_until_quiet(3s)) take_line(line);
  std::printf(
      "[ drains ] %zu hook runs (%zu answered with %zu messages), the poll printed the "
      "other %zu\n",
      hook_runs, answering_runs, by_hooks, shown.size() - std::min(shown.size(), by_hooks));
  expect_each_shown_once(kRows + kLate);
  EXPECT_EQ(poll->err_text(), "");
}

TEST_F(SpoolDrains, ConcurrentDrainsMeetingAHeldWriteLockLoseNothing) {
  constexpr int kRows = 2000;
  fill(kRows);
  // Another process takes the spool's write lock for longer than the busy
  // time-out of 5000 ms.
  const fs::path locked = home() / "locked";
  std::thread holder_thread;
  int holder_status = -1;
  auto holder_done = std::chrono::steady_clock::time_point::max();
  holder_thread = std::thread([&] {
    holder_status =
        test::run_process(test::bin_path("spool_writer"),
                          {"hold", util::to_utf8(root()), "mine", "9000", util::to_utf8(locked)})
            .exit_code;
    holder_done = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(test::eventually(kStartLimit, [&] { return util::exists(locked); }))
      << "the lock holder did not start";

  // A stream poll and a hook drain while the lock is held.
  auto poll = start_poll();
  ASSERT_TRUE(poll);
  const auto during = test::run_process(test::bin_path("vurn"), {"hook-check"}, tool_call_input());
  const auto during_ended = std::chrono::steady_clock::now();
  EXPECT_EQ(during.exit_code, 0) << during.err;
  take_hook_answer(during.out);
  holder_thread.join();
  ASSERT_EQ(holder_status, 0);
  if (during_ended < holder_done) {
    // It could not take the lock: nothing shown, nothing taken, the flag kept.
    EXPECT_EQ(during.out, "");
    EXPECT_TRUE(util::exists(dir_ / ".has-messages"));
  }

  // Once the lock is gone, the poll and hooks hand out the rest.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (waiting() > 0 && std::chrono::steady_clock::now() < end) {
    const auto r = test::run_process(test::bin_path("vurn"), {"hook-check"}, tool_call_input());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    take_hook_answer(r.out);
  }
  for (const auto& line : poll->read_lines_until_quiet(3s)) take_line(line);
  expect_each_shown_once(kRows);
}

TEST_F(SpoolDrains, AHookWhoseAnswerCannotBeWrittenLeavesItsRowsWaiting) {
  fill(3);
  for (const char* hook : {"hook-check", "hook-prompt"}) {
    const auto r = test::run_process_unread(test::bin_path("vurn"), {hook}, tool_call_input());
    EXPECT_EQ(r.exit_code, 0) << hook << ": " << r.err;
    EXPECT_EQ(waiting(), 3) << hook;
    EXPECT_TRUE(util::exists(dir_ / ".has-messages")) << hook;
  }
  // The next hook whose answer is read shows all three, once.
  const auto r = vurn({"hook-check"}, tool_call_input());
  take_hook_answer(r.out);
  expect_each_shown_once(3);
}

}  // namespace
}  // namespace vurn
