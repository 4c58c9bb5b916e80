// How long the last message of a burst of 250 takes to reach the model
// through Claude Code's Monitor, with the real CLI (the pinned release, as
// scripts/install-deps installs it) and a scripted model, against a floor
// measured in the same run: the same 250 lines, printed by a plain script
// laid out as tightly as the Monitor's measured limits allow (notifications
// of at most its event limit, one batch window apart, within its burst),
// under the same Monitor. Both runs count from the Monitor's start to the
// model request that holds the last line; both must arrive whole, or the
// run reports no figure.
//
// The burst is spooled before the Monitor starts, as when messages arrive
// while a session is away: `vurn poll` then paces it out.
//
// Counters: floor_s, vurn_s, ratio, and the limits the floor was laid out
// with (line_limit, event_limit, window_ms, burst, refill_ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/poll_events.h"
#include "msg/spool.h"
#include "poll/monitor_limits.h"
#include "poll/pacer.h"
#include "store/session_lookup.h"
#include "store/vurnery.h"
#include "support/claude_bench.h"
#include "support/model_server.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 250;

/// The i-th body; each names its number between words, so no body holds another.
std::string body(int i) { return "bench message " + std::to_string(i) + " of the burst, kept"; }

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

/// Seconds from the request that saw the Monitor start to the first request
/// holding every body once; a negative figure when some never arrived whole.
double run_once(const std::string& command,
                const std::function<void(test::ClaudeBench&)>& prepare) {
  test::ModelServer server;
  test::ClaudeBench bench;
  bench.use_server(server);
  prepare(bench);
  server.script(
      test::ModelReply::tool_use("ToolSearch", R"({"query":"select:Monitor","max_results":1})"));
  server.script(test::ModelReply::tool_use(
      "Monitor",
      json{{"description", "[INCOMING VURN]"}, {"timeout_ms", 120000}, {"command", command}}
          .dump()));
  server.respond_with([](const test::RecordedRequest&) { return test::ModelReply::text("noted"); });
  std::optional<Clock::time_point> started, complete;
  std::thread watcher([&] {
    const auto deadline = Clock::now() + 150s;
    while (Clock::now() < deadline && !complete) {
      const auto requests = server.model_requests();
      if (!requests.empty()) {
        const std::string& last = requests.back().body;
        if (!started && count_of(last, "Monitor started (task") > 0) started = Clock::now();
        bool all = started.has_value();
        for (int i = kMessages - 1; all && i >= 0; --i) all = count_of(last, body(i)) == 1;
        if (all) complete = Clock::now();
      }
      std::this_thread::sleep_for(20ms);
    }
    (void)test::run_process(test::bin_path("vurn"), {"stop", "bench"});
  });
  (void)bench.run(
      {"--allowed-tools", "Bash,Monitor,ToolSearch", "-p", "--output-format", "json", "watch"}, {},
      200s);
  watcher.join();
  if (!started || !complete) return -1;
  return std::chrono::duration<double>(*complete - *started).count();
}

/// The script that prints the burst's lines as tightly as the limits allow.
std::string floor_script(const fs::path& dir) {
  std::vector<std::string> groups(1);
  for (int i = 0; i < kMessages; ++i) {
    const std::string line = event_line({"peer", body(i)});
    std::string& group = groups.back();
    const std::size_t units = monitor_units(group) + (group.empty() ? 0 : 1) + monitor_units(line);
    if (!group.empty() && units > MONITOR_EVENT_LIMIT) groups.emplace_back();
    groups.back() += (groups.back().empty() ? "" : "\n") + line;
  }
  std::string sh = "#!/bin/bash\n";
  const auto window = std::chrono::duration<double>(MONITOR_BATCH_WINDOW).count();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const fs::path part = dir / ("group" + std::to_string(g) + ".txt");
    (void)util::write_file(part, groups[g] + "\n");
    sh += "cat '" + util::to_utf8(part) + "'\nsleep " + std::to_string(window) + "\n";
  }
  sh += "sleep 5\n";
  const fs::path script = dir / "floor.sh";
  (void)util::write_file(script, sh);
  fs::permissions(script, fs::perms::owner_all);
  return util::to_utf8(script);
}

void BM_BurstThroughTheMonitor(benchmark::State& state) {
  if (const auto missing = test::claude_cli_missing()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  for (auto _ : state) {
    test::TempDir scripts;
    const double floor_s = run_once(floor_script(scripts.path()), [](test::ClaudeBench&) {});
    test::EnvGuard env;
    const std::string poll = "'" + util::to_utf8(test::bin_path("vurn")) + "' poll bench listen";
    const double vurn_s = run_once(poll, [&](test::ClaudeBench& bench) {
      env.set("VORQ_HOME", util::to_utf8(bench.vorq_home()));
      const auto root = common::vurnery_dir().value();
      for (int i = 0; i < kMessages; ++i)
        (void)common::spool_message("bench", "peer", body(i), root);
    });
    state.counters["floor_s"] = floor_s;
    state.counters["vurn_s"] = vurn_s;
    state.counters["ratio"] = floor_s > 0 && vurn_s > 0 ? vurn_s / floor_s : -1;
  }
  state.counters["line_limit"] = MONITOR_LINE_LIMIT;
  state.counters["event_limit"] = MONITOR_EVENT_LIMIT;
  state.counters["window_ms"] = static_cast<double>(MONITOR_BATCH_WINDOW.count());
  state.counters["burst"] = MONITOR_BURST;
  state.counters["refill_ms"] = static_cast<double>(MONITOR_REFILL.count());
}
BENCHMARK(BM_BurstThroughTheMonitor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
