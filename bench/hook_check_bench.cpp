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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "msg/spool.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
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
fs::path make_perches(const std::string& prefix, int count) {
  const fs::path dir = bench::fresh_home(prefix);
  for (int i = 0; i < count; ++i) {
    const std::string id = i == 0 ? "mine" : "peer-" + std::to_string(i);
    const fs::path perch = common::perch_dir(id).value();
    fs::create_directories(perch);
    const std::string session = i == 0 ? kOwnSession : "session-" + std::to_string(i);
    (void)common::write_info(
        perch, common::InfoJson::make(id, "listen", 1, session, common::PerchState::Listener,
                                      std::nullopt, std::nullopt));
    (void)util::touch_file(perch / "ready");
  }
  return dir;
}

std::string vurn_path() {
  return util::env_nonempty("VURN_BENCH_VURN")
      .value_or(util::to_utf8(util::current_exe().parent_path() / "vurn"));
}

// 1000 perches, one other perch flagged with a message waiting: hook-check of
// the session that owns "mine" (nothing for it) and of a session with no
// perch at all, each next to /bin/true.
void BM_hook_check_1000_perches(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path home = make_perches("vurn-hook-bench-perches-", 1000);
  const fs::path root = common::vurnery_dir().value();
  (void)common::spool_message("peer-500", "peer-a", "for someone else", root);
  const std::vector<std::string> hook{vurn_path(), "hook-check"};
  const std::vector<std::string> bin_true{"/bin/true"};
  const std::string own = input_of(kOwnSession), none = input_of(kNoPerchSession);
  std::vector<double> t_true, t_own, t_none;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(bench::timed_run_us(bin_true, own));
      std::string out;
      t_own.push_back(bench::timed_run_us(hook, own, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed another perch's message");
      t_none.push_back(bench::timed_run_us(hook, none, &out));
      if (!out.empty()) state.SkipWithError("hook-check printed for a session with no perch");
    }
    state.SetIterationTime(1e-6 * upper_median(t_own));
  }
  if (common::pending_count("peer-500", root).value_or(0) != 1) {
    state.SkipWithError("the other perch's message was taken");
  }
  const double tr = upper_median(t_true), o = upper_median(t_own), n = upper_median(t_none);
  state.counters["true_us"] = tr;
  state.counters["own_us"] = o;
  state.counters["no_perch_us"] = n;
  state.counters["own_ratio"] = o / tr;
  state.counters["no_perch_ratio"] = n / tr;
  std::error_code ec;
  fs::remove_all(home, ec);
}

// The own perch's spool holds 100 000 delivered rows from the last hours,
// all of which stay: hook-check with one message waiting, next to /bin/true.
void BM_hook_check_100k_history(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path home = make_perches("vurn-hook-bench-history-", 4);
  const fs::path root = common::vurnery_dir().value();
  {
    auto db = common::open_spool("mine", root).value();
    (void)db.exec("BEGIN");
    auto insert = db.prepare(
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                        "deferred) VALUES ('peer-a', ?1, ?2, 0, 1, 0)")
                      .value();
    const std::int64_t now = util::now_secs();
    for (int i = 0; i < 100000; ++i) {
      (void)insert.execute({"an old message of ordinary length, number " + std::to_string(i),
                            now - 3600 + i % 3000});
    }
    (void)db.exec("COMMIT");
  }
  const std::vector<std::string> hook{vurn_path(), "hook-check"};
  const std::vector<std::string> bin_true{"/bin/true"};
  const std::string own = input_of(kOwnSession);
  std::vector<double> t_true, t_one;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(bench::timed_run_us(bin_true, own));
      (void)common::spool_message("mine", "peer-a", "hello from the benchmark", root);
      std::string out;
      t_one.push_back(bench::timed_run_us(hook, own, &out));
      if (out.find("hello from the benchmark") == std::string::npos) {
        state.SkipWithError("hook-check did not hand the message over");
      }
    }
    state.SetIterationTime(1e-6 * upper_median(t_one));
  }
  const double tr = upper_median(t_true), o = upper_median(t_one);
  state.counters["true_us"] = tr;
  state.counters["one_us"] = o;
  state.counters["one_ratio"] = o / tr;
  std::error_code ec;
  fs::remove_all(home, ec);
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
