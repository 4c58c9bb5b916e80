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
// Two more: 1000 perches with another perch flagged (for the session that
// owns a perch and for one that has none), and one message waiting in a
// spool that holds 100 000 delivered rows.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/process.h"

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

// What each benchmark here starts, hook-check and /bin/true; /bin/true exits
// without reading its input, which makes a failed write, not a signal.
struct Runs {
  Runs() { ::signal(SIGPIPE, SIG_IGN); }
  const std::vector<std::string> hook{bench::vurn_under_test(), "hook-check"};
  const std::vector<std::string> bin_true{"/bin/true"};
};

// A data home made for one benchmark, removed when it ends.
struct Home {
  explicit Home(fs::path d) : dir(std::move(d)) {}
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const fs::path dir;
};

// A perch in service: its info record and its ready mark.
void add_perch(const std::string& id, const std::string& session,
               std::optional<std::uint32_t> parent) {
  const fs::path perch = common::perch_dir(id).value();
  fs::create_directories(perch);
  (void)common::write_info(
      perch, common::InfoJson::make(id, "listen", 1, session, common::PerchState::Listener, parent,
                                    std::nullopt));
  (void)util::touch_file(perch / "ready");
}

// The counters: /bin/true's median as "true_us", each hook run's median as
// "<name>_us" and its ratio to /bin/true's as "<name>_ratio".
void report(benchmark::State& state, const std::vector<double>& t_true,
            std::initializer_list<std::pair<std::string, const std::vector<double>*>> runs) {
  const double tr = upper_median(t_true);
  state.counters["true_us"] = tr;
  for (const auto& [name, times] : runs) {
    const double m = upper_median(*times);
    state.counters[name + "_us"] = m;
    state.counters[name + "_ratio"] = m / tr;
  }
}

// A data home with a few perches; "mine" belongs to this process, which is
// the parent of every hook run, as Claude Code is in a session.
Home make_home() {
  const fs::path dir = bench::fresh_home("vurn-hook-bench-");
  for (const char* id : {"mine", "peer-a", "peer-b", "peer-c"}) {
    add_perch(id, "",
              std::string(id) == "mine" ? std::optional(util::current_pid()) : std::nullopt);
  }
  return Home(dir);
}

void BM_hook_check(benchmark::State& state) {
  const Runs runs;
  const Home home = make_home();
  std::vector<double> t_true, t_empty, t_one;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(timed_us(runs.bin_true));
      std::string out;
      t_empty.push_back(timed_us(runs.hook, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed with nothing waiting");
      (void)common::spool_message("mine", "peer-a", "hello from the benchmark",
                                  common::vurnery_dir().value());
      t_one.push_back(timed_us(runs.hook, &out));
      if (out.find("hello from the benchmark") == std::string::npos) {
        state.SkipWithError("hook-check did not hand the message over");
      }
    }
    state.SetIterationTime(1e-6 * (upper_median(t_empty)));
  }
  report(state, t_true, {{"empty", &t_empty}, {"one", &t_one}});
}

// ---- many perches, a long history ----

constexpr const char* kOwnSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kNoPerchSession = "0a0b0c0d-1e1f-4a2b-8c3d-4e5f6a7b8c9d";

std::string input_of(const char* session) {
  std::string input = kInput;
  input.replace(input.find(kOwnSession), std::string_view(kOwnSession).size(), session);
  return input;
}

// `count` perches in service, "mine" recorded with the hook's own session id
// (no process tree needed: a session without a perch must find none), the
// others with sessions of their own.
Home make_perches(const std::string& prefix, int count) {
  const fs::path dir = bench::fresh_home(prefix);
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      add_perch("mine", kOwnSession, std::nullopt);
    } else {
      add_perch("peer-" + std::to_string(i), "session-" + std::to_string(i), std::nullopt);
    }
  }
  return Home(dir);
}

// 1000 perches, one other perch flagged with a message waiting: hook-check of
// the session that owns "mine" (nothing for it) and of a session with no
// perch at all, each next to /bin/true.
void BM_hook_check_1000_perches(benchmark::State& state) {
  const Runs runs;
  const Home home = make_perches("vurn-hook-bench-perches-", 1000);
  const fs::path root = common::vurnery_dir().value();
  (void)common::spool_message("peer-500", "peer-a", "for someone else", root);
  const std::string own = input_of(kOwnSession), none = input_of(kNoPerchSession);
  std::vector<double> t_true, t_own, t_none;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(bench::timed_run_us(runs.bin_true, own));
      std::string out;
      t_own.push_back(bench::timed_run_us(runs.hook, own, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed another perch's message");
      t_none.push_back(bench::timed_run_us(runs.hook, none, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed for a session with no perch");
    }
    state.SetIterationTime(1e-6 * upper_median(t_own));
  }
  if (common::pending_count("peer-500", root).value_or(0) != 1) {
    state.SkipWithError("the other perch's message was taken");
  }
  report(state, t_true, {{"own", &t_own}, {"no_perch", &t_none}});
}

// The own perch's spool holds 100 000 delivered rows from the last hours,
// all of which stay: hook-check with one message waiting, next to /bin/true.
void BM_hook_check_100k_history(benchmark::State& state) {
  const Runs runs;
  const Home home = make_perches("vurn-hook-bench-history-", 4);
  const fs::path root = common::vurnery_dir().value();
  const std::int64_t now = util::now_secs();
  bench::fill_spool("mine", root, "peer-a", 100000, [now](int i) {
    return bench::SpoolRow{"an old message of ordinary length, number " + std::to_string(i),
                           now - 3600 + i % 3000, true};
  });
  const std::string own = input_of(kOwnSession);
  std::vector<double> t_true, t_one;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(bench::timed_run_us(runs.bin_true, own));
      (void)common::spool_message("mine", "peer-a", "hello from the benchmark", root);
      std::string out;
      t_one.push_back(bench::timed_run_us(runs.hook, own, &out));
      if (out.find("hello from the benchmark") == std::string::npos) {
        state.SkipWithError("hook-check did not hand the message over");
      }
    }
    state.SetIterationTime(1e-6 * upper_median(t_one));
  }
  report(state, t_true, {{"one", &t_one}});
}

}  // namespace

BENCHMARK(BM_hook_check)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hook_check_1000_perches)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hook_check_100k_history)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
