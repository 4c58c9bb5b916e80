// The Psyche wrapper's own price per turn:
//
//  - Turn: a `vurn _psyche-wrapper` process runs against a fake `claude` on
//    PATH (a shell script that reads its input and answers one REPLY marker
//    as a JSON result). Each round sends one message to the Psyche perch and
//    waits for the wrapper's "[TURN] done turn_ms=… child_ms=…" log line.
//    The child's time is the floor measured in the same run: it is what the
//    turn costs at the least. Counters: wrapper_ms (the turn's wall time
//    less the child's, summed over the rounds, per turn), child_ms (per
//    turn) and ratio (wrapper time / child time), plus turns (the turns
//    counted, which must equal the messages sent).
//
// Linux only. The wrapper runs with a throwaway data home for the whole run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench_support.h"
#include "msg/delivery.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using namespace std::chrono_literals;

constexpr int kRounds = 60;
constexpr const char* kTurnDone = "[TURN] done turn_ms=";

fs::path bin(const char* name) { return util::current_exe().parent_path() / name; }

bool add_perch(const std::string& id, common::PerchState state, std::optional<std::uint32_t> parent,
               const std::string& session) {
  const auto dir = common::perch_dir(id);
  if (!dir) return false;
  fs::create_directories(*dir);
  common::InfoJson info =
      common::InfoJson::make(id, "listen", 0, session, state, parent, std::nullopt);
  info.pid = common::PidValue::text("BUSY");
  return common::write_info(*dir, info).has_value() && util::touch_file(*dir / "ready").has_value();
}

/// The `[TURN] done` lines of `log`: their count and the summed times.
struct TurnSums {
  int turns = 0;
  long long turn_ms = 0;
  long long child_ms = 0;
};

TurnSums read_turns(const std::string& log) {
  TurnSums sums;
  for (auto at = log.find(kTurnDone); at != std::string::npos; at = log.find(kTurnDone, at + 1)) {
    const char* p = log.c_str() + at + std::char_traits<char>::length(kTurnDone);
    char* end = nullptr;
    sums.turn_ms += std::strtoll(p, &end, 10);
    const auto child = log.find("child_ms=", static_cast<std::size_t>(end - log.c_str()));
    if (child == std::string::npos) break;
    sums.child_ms += std::strtoll(log.c_str() + child + 9, nullptr, 10);
    ++sums.turns;
  }
  return sums;
}

void Turn(benchmark::State& state) {
  const fs::path home = bench::fresh_home("vurn-wrapper-bench-");
  const fs::path tools = home / "tools";
  fs::create_directories(tools);
  const fs::path fake = tools / "claude";
  (void)util::write_file(fake,
                         "#!/bin/sh\ncat >/dev/null\n"
                         "printf '%s\\n' '{\"type\":\"result\",\"is_error\":false,"
                         "\"result\":\"<REPLY>seen</REPLY>\","
                         "\"session_id\":\"11111111-2222-4333-8444-555555555555\"}'\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string path =
      util::to_utf8(tools) + ":" + util::env_utf8("PATH").value_or("/usr/bin:/bin");
  util::set_env("PATH", path);
  util::set_env("CLAUDE_CONFIG_DIR", util::to_utf8(home / "claude-config"));
  fs::create_directories(home / "claude-config");

  // The Self's Claude Code process is this one: it stays alive all run long.
  if (!add_perch("t", common::PerchState::Live, util::current_pid(),
                 "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9") ||
      !add_perch("t-psyche", common::PerchState::Psyche, std::nullopt, "")) {
    state.SkipWithError("cannot set up the perches");
    return;
  }
  const fs::path psyche_dir = common::perch_dir("t-psyche").value();
  const fs::path log_path = psyche_dir / "wrapper.log";

  util::SubprocessOptions options;
  options.program = bin("vurn");
  options.args = {"_psyche-wrapper", "t", "3600", "1", "t-psyche-0"};
  auto started = util::Subprocess::start(options);
  if (!started) {
    state.SkipWithError(("cannot start the wrapper: " + started.error()).c_str());
    return;
  }
  util::Subprocess wrapper = std::move(*started);

  const auto wait_turns = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_turns(util::read_file(log_path).value_or("")).turns >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };

  int sent = 0;
  bool lost = false;
  for (auto _ : state) {
    for (int i = 0; i < kRounds && !lost; ++i) {
      (void)deliver_body("t-psyche", "t", "message " + std::to_string(sent));
      ++sent;
      lost = !wait_turns(sent);
    }
  }

  const TurnSums sums = read_turns(util::read_file(log_path).value_or(""));
  // Take the perch out of service and end the inner poll: the wrapper stops.
  std::error_code ec;
  fs::remove(psyche_dir / "ready", ec);
  for (int i = 0; i < 100 && !wrapper.exit_code(); ++i) {
    if (const auto info = common::read_info(psyche_dir)) {
      if (const auto pid = info->pid.as_number(); pid && util::is_process_alive(*pid)) {
        util::kill_process(*pid);
      }
    }
    (void)wrapper.wait(util::deadline_in(200ms));
  }
  if (!wrapper.exit_code()) {
    wrapper.kill();
    (void)wrapper.wait();
  }
  fs::remove_all(home, ec);

  if (lost || sums.turns != sent) {
    state.SkipWithError(("turns counted " + std::to_string(sums.turns) + " of " +
                         std::to_string(sent) + " messages sent")
                            .c_str());
    return;
  }
  const double turns = sums.turns;
  const double wrapper_ms = static_cast<double>(sums.turn_ms - sums.child_ms);
  const double child_ms = static_cast<double>(sums.child_ms);
  state.counters["turns"] = turns;
  state.counters["wrapper_ms"] = wrapper_ms / turns;
  state.counters["child_ms"] = child_ms / turns;
  state.counters["ratio"] = child_ms > 0 ? wrapper_ms / child_ms : 0;
}

}  // namespace

BENCHMARK(Turn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
