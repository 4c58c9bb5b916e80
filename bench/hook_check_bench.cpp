// Wall time of one `vurn hook-check` run, the hook Claude Code starts before
// every tool call, next to starting /bin/true the same way.
//
// One benchmark runs the three interleaved, so drift of the machine hits all
// alike: /bin/true, hook-check with nothing waiting, and hook-check with one
// message waiting (spooled, untimed, before each run). Each child gets the
// same hook JSON on a pipe as standard input and a pipe as standard output.
// Reported as counters: the median of each in microseconds and the ratios of
// the two hook medians to /bin/true's.
//
//   build/bench/bin/hook_check_bench   (cmake --preset bench && cmake --build --preset bench)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/unique_suffix.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using Clock = std::chrono::steady_clock;
using bench::upper_median;

constexpr int kRounds = 300;

// A PreToolUse input of the usual size.
constexpr const char* kInput =
    R"({"session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("transcript_path":"/home/u/.claude/projects/-repo/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b.jsonl",)"
    R"("cwd":"/repo","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"ls -la src","description":"List the sources"},)"
    R"("tool_use_id":"toolu_01ABCDEFGHIJKLMNOPQRSTUV"})";

double timed_us(const std::vector<std::string>& argv, std::string* output = nullptr) {
  return bench::timed_run_us(argv, kInput, output);
}

// A data home with a few perches; "mine" belongs to this process, which is
// the parent of every hook run, as Claude Code is in a session.
fs::path make_home() {
  fs::path dir = fs::temp_directory_path() / ("vurn-hook-bench-" + util::unique_suffix());
  fs::create_directories(dir);
  util::set_env("VORQ_HOME", util::to_utf8(dir));
  for (const char* id : {"mine", "peer-a", "peer-b", "peer-c"}) {
    const fs::path perch = common::perch_dir(id).value();
    fs::create_directories(perch);
    const auto parent =
        std::string(id) == "mine" ? std::optional(util::current_pid()) : std::nullopt;
    (void)common::write_info(
        perch, common::InfoJson::make(id, "listen", 1, "", common::PerchState::Listener, parent,
                                      std::nullopt));
    (void)util::touch_file(perch / "ready");
  }
  return dir;
}

void BM_hook_check(benchmark::State& state) {
  // /bin/true exits without reading its input: a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path home = make_home();
  // VURN_BENCH_VURN names another build of vurn to measure, for comparing
  // link options; the one beside this benchmark otherwise.
  const std::string vurn = util::env_nonempty("VURN_BENCH_VURN")
                               .value_or(util::to_utf8(util::current_exe().parent_path() / "vurn"));
  const std::vector<std::string> hook{vurn, "hook-check"};
  const std::vector<std::string> bin_true{"/bin/true"};
  std::vector<double> t_true, t_empty, t_one;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(timed_us(bin_true));
      std::string out;
      t_empty.push_back(timed_us(hook, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed with nothing waiting");
      (void)common::spool_message("mine", "peer-a", "hello from the benchmark",
                                  common::vurnery_dir().value());
      t_one.push_back(timed_us(hook, &out));
      if (out.find("hello from the benchmark") == std::string::npos) {
        state.SkipWithError("hook-check did not hand the message over");
      }
    }
    state.SetIterationTime(1e-6 * (upper_median(t_empty)));
  }
  const double tr = upper_median(t_true), e = upper_median(t_empty), o = upper_median(t_one);
  state.counters["true_us"] = tr;
  state.counters["empty_us"] = e;
  state.counters["one_us"] = o;
  state.counters["empty_ratio"] = e / tr;
  state.counters["one_ratio"] = o / tr;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_hook_check)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
