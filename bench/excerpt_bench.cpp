// The transcript excerpt on a 200 MB transcript of the shapes Claude Code
// writes, against the floor of one bare read of the same file line by line
// (std::getline, nothing else). Both run in one process, the floor first;
// each reports its median time and the peak memory it added over what the
// process held before the call (the kernel's high-water mark, reset before
// each call), and the excerpt its ratio to the floor (ratio). The excerpt's
// memory must stay flat: the kept lines within the cap, one line of the
// transcript and the read buffer, whatever the size of the file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "echo/echo_commune.h"
#include "echo/excerpt.h"
#include "store/time.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace vurn;
using bench::median;
using bench::time_ns;

constexpr std::uint64_t kTranscriptBytes = 200ull * 1024 * 1024;
constexpr std::int64_t kStart = 1765000000;

/// The process's peak resident memory in KiB since the last reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}
/// Sets the high-water mark back to what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// One turn as Claude Code writes it: the prompt, the thinking and the text
/// of the answer on lines of their own, a tool call, its (long) result, and
/// the client's own progress and bookkeeping lines.
void write_turn(std::ofstream& out, int turn, std::int64_t second) {
  const std::string stamp = common::utc_iso(second);
  const auto line = [&](json j) {
    j["timestamp"] = stamp;
    out << j.dump() << '\n';
  };
  const std::string n = std::to_string(turn);
  line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "Prompt " + n + ": " + std::string(200, 'p')}}}});
  line({{"type", "assistant"},
        {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "thinking"}, {"thinking", std::string(2000, 't')}}})}}}});
  line({{"type", "assistant"},
        {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", std::string(3000, 'x')}}})}}}});
  line({{"type", "assistant"},
        {"message", {{"role", "assistant"},
                     {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_" + n}, {"name", "Bash"},
                                               {"input", {{"command", std::string(300, 'c')}}}}})}}}});
  line({{"type", "user"},
        {"message", {{"role", "user"},
                     {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_" + n},
                                               {"content", std::string(20000, 'r')}}})}}}});
  line({{"type", "progress"}, {"data", {{"type", "hook_progress"}, {"hookEvent", "PreToolUse"}}}});
  line({{"type", "system"}, {"message", json::object()}});
}

const fs::path& transcript() {
  static const fs::path path = [] {
    const fs::path dir = bench::fresh_home("vurn-excerpt-bench-");
    const fs::path p = dir / "transcript.jsonl";
    std::ofstream out(p, std::ios::binary);
    for (int turn = 0; static_cast<std::uint64_t>(out.tellp()) < kTranscriptBytes; ++turn) {
      write_turn(out, turn, kStart + turn);
    }
    return p;
  }();
  return path;
}

double floor_median_ns = 0;

void report(benchmark::State& state, const std::vector<double>& times, long before_kib, long peak) {
  state.counters["median_ms"] = median(times) / 1e6;
  state.counters["peak_added_mib"] = static_cast<double>(peak - before_kib) / 1024.0;
  state.counters["file_mib"] = static_cast<double>(fs::file_size(transcript())) / (1024.0 * 1024.0);
}

void BM_BareLineLoop(benchmark::State& state) {
  const fs::path& source = transcript();
  std::vector<double> times;
  long before = 0;
  long peak = 0;
  for (auto _ : state) {
    before = resident_kib();
    reset_peak();
    std::uint64_t lines = 0;
    times.push_back(time_ns([&] {
      std::ifstream in(source, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) ++lines;
    }));
    peak = std::max(peak, peak_kib());
    benchmark::DoNotOptimize(lines);
  }
  floor_median_ns = median(times);
  report(state, times, before, peak);
}

void BM_ExtractExcerpt(benchmark::State& state) {
  const fs::path& source = transcript();
  const fs::path destination = source.parent_path() / "echo-input-1.jsonl";
  const std::int64_t cutoff = state.range(0) == 0 ? 0 : kStart + 1000000;  // all, or none after
  std::vector<double> times;
  long before = 0;
  long peak = 0;
  for (auto _ : state) {
    before = resident_kib();
    reset_peak();
    std::expected<echo::ExcerptCounts, std::error_code> counts;
    times.push_back(time_ns([&] { counts = echo::extract_excerpt(source, destination, cutoff, echo::EXCERPT_CAP_BYTES); }));
    peak = std::max(peak, peak_kib());
    if (!counts) {
      state.SkipWithError("extract_excerpt failed");
      return;
    }
    state.counters["lines_written"] = static_cast<double>(counts->lines_written);
  }
  report(state, times, before, peak);
  if (floor_median_ns > 0) state.counters["ratio"] = median(times) / floor_median_ns;
  // Flat: the cap, a line and buffers; far below the file.
  if (static_cast<double>(peak - before) * 1024.0 > 32.0 * 1024 * 1024) {
    state.SkipWithError("extract_excerpt's memory grew with the transcript");
  }
}

}  // namespace

BENCHMARK(BM_BareLineLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractExcerpt)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
