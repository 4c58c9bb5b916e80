// Wall time of `vurn list` with 1000 perches in the data home, next to `cat`
// of the same 1000 records, the least a listing reads.
//
// The two are interleaved, so drift of the machine hits both alike. Reported
// as counters: the median of each in microseconds and their ratio.
//
//   build/bench/bin/list_bench   (cmake --preset bench && cmake --build --preset bench)
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vurn;
using bench::upper_median;

constexpr int kRounds = 100;
constexpr int kPerches = 1000;

void BM_list_1000_perches(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path home = bench::fresh_home("vurn-list-bench-");
  std::vector<std::string> cat{"/bin/cat"};
  for (int i = 0; i < kPerches; ++i) {
    const std::string id = "perch-" + std::to_string(i);
    const fs::path perch = common::perch_dir(id).value();
    fs::create_directories(perch);
    // Most in service for a listener of this process, some stopped, some live.
    const auto perch_state = i % 10 == 5 ? common::PerchState::Live : common::PerchState::Listener;
    auto info =
        common::InfoJson::make(id, "listen", util::current_pid(), "session-" + std::to_string(i),
                               perch_state, std::nullopt, std::nullopt);
    (void)common::write_info(perch, info);
    if (i % 7 != 3) (void)util::touch_file(perch / "ready");
    cat.push_back(util::to_utf8(perch / "info.json"));
  }
  const std::vector<std::string> list{bench::vurn_under_test(), "list"};
  std::vector<double> t_cat, t_list;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      std::string out;
      t_cat.push_back(bench::timed_run_us(cat, "", &out));
      if (out.empty()) state.SkipWithError("cat read nothing");
      t_list.push_back(bench::timed_run_us(list, "", &out));
      if (out.find("perch-999") == std::string::npos) {
        state.SkipWithError("list did not show every perch");
      }
    }
    state.SetIterationTime(1e-6 * upper_median(t_list));
  }
  const double c = upper_median(t_cat), l = upper_median(t_list);
  state.counters["cat_us"] = c;
  state.counters["list_us"] = l;
  state.counters["ratio"] = l / c;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_list_1000_perches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
