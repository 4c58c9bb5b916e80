// Wall time of one `vurn plugin-session-start` run, the hook Claude Code
// starts before every session, with 50 perches in the data home, next to
// starting /bin/true the same way.
//
// The two are interleaved, so drift of the machine hits both alike. Each
// child gets the same SessionStart JSON on a pipe as standard input and a
// pipe as standard output; the hook appends its lines to an environment file
// (emptied, untimed, before each run), records the session in its perch and
// prints the session-resume text of the one perch that belongs to this
// process. Reported as counters: the median of each in microseconds and the
// ratio of the hook's median to /bin/true's.
//
//   build/bench/bin/session_start_bench   (cmake --preset bench && cmake --build --preset bench)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using Clock = std::chrono::steady_clock;
using bench::upper_median;

constexpr int kRounds = 300;
constexpr int kPerches = 50;

// A SessionStart input as Claude Code sends it.
constexpr const char* kInput =
    R"({"session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("transcript_path":"/home/u/.claude/projects/-repo/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b.jsonl",)"
    R"("cwd":"/repo","hook_event_name":"SessionStart","source":"startup"})";

double timed_us(const std::vector<std::string>& argv, std::string* output = nullptr) {
  return bench::timed_run_us(argv, kInput, output);
}

// 50 perches in service; "mine" belongs to this process, the parent of every
// hook run, as Claude Code is in a session. The others belong to other
// sessions, a few of them live.
fs::path make_home() {
  const fs::path dir = bench::fresh_home("vurn-session-start-bench-");
  for (int i = 0; i < kPerches; ++i) {
    const std::string id = i == 0 ? "mine" : "peer-" + std::to_string(i);
    const fs::path perch = common::perch_dir(id).value();
    fs::create_directories(perch);
    const auto parent = i == 0 ? util::current_pid() : util::current_pid() + 1 + i;
    const auto state = i % 10 == 5 ? common::PerchState::Live : common::PerchState::Listener;
    auto info = common::InfoJson::make(id, "listen", 0, "session-" + std::to_string(i), state,
                                       parent, std::nullopt);
    info.pid = common::PidValue::text("BUSY");
    (void)common::write_info(perch, info);
    (void)util::touch_file(perch / "ready");
  }
  return dir;
}

void BM_plugin_session_start(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path home = make_home();
  const fs::path env_file = home / "sessionstart-hook-1.sh";
  util::set_env("CLAUDE_ENV_FILE", util::to_utf8(env_file));
  // The settings sync reads (and once writes) a settings file of the bench's
  // own home, never the user's.
  fs::create_directories(home / ".claude");
  (void)util::write_file(home / ".claude" / "settings.json",
                         "{\n  \"permissions\": {\n    \"allow\": []\n  },\n  \"env\": {}\n}");
  util::set_env("USERPROFILE", util::to_utf8(home));
  util::set_env("CLAUDE_CODE_TEAM_NAME", std::nullopt);
  util::set_env("VURN_SESSION_ID", std::nullopt);
  const std::vector<std::string> hook{bench::vurn_under_test(), "plugin-session-start"};
  const std::vector<std::string> bin_true{"/bin/true"};
  std::vector<double> t_true, t_hook;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      t_true.push_back(timed_us(bin_true));
      (void)util::write_file(env_file, "");
      std::string out;
      t_hook.push_back(timed_us(hook, &out));
      if (out.find("<vurn-active-perch id=\"mine\" live=\"false\">") == std::string::npos) {
        state.SkipWithError("plugin-session-start did not print the perch's block");
      }
      if (util::read_file(env_file).value_or("").find("VURN_SESSION_ID") == std::string::npos) {
        state.SkipWithError("plugin-session-start wrote no session line");
      }
    }
    state.SetIterationTime(1e-6 * upper_median(t_hook));
  }
  const double tr = upper_median(t_true), h = upper_median(t_hook);
  state.counters["true_us"] = tr;
  state.counters["hook_us"] = h;
  state.counters["ratio"] = h / tr;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_plugin_session_start)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
