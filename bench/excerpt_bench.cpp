// The transcript excerpt on a 200 MB transcript of the shapes Claude Code
// writes, against the floor of one bare read of the same file line by line
// (std::getline, nothing else). Both run in one process, the floor first;
// each reports its median time and the most heap memory it held at once
// (every operator new of the process is counted), and the excerpt its ratio
// to the floor (ratio). The excerpt's
// memory must stay flat: the kept lines within the cap, one line of the
// transcript and the read buffer, whatever the size of the file.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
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

/// Bytes the program holds through operator new right now, and the most it
/// held since the last `reset_peak`: every allocation of the call measured
/// (its lines, its containers, the JSON of each line) goes through it.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void reset_peak() { peak_bytes = live_bytes.load(); }
std::int64_t peak_added(std::int64_t before) { return peak_bytes.load() - before; }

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
  line(
      {{"type", "user"},
       {"message", {{"role", "user"}, {"content", "Prompt " + n + ": " + std::string(200, 'p')}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content",
           json::array({{{"type", "thinking"}, {"thinking", std::string(2000, 't')}}})}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content", json::array({{{"type", "text"}, {"text", std::string(3000, 'x')}}})}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content", json::array({{{"type", "tool_use"},
                                    {"id", "toolu_" + n},
                                    {"name", "Bash"},
                                    {"input", {{"command", std::string(300, 'c')}}}}})}}}});
  line({{"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"},
                                    {"tool_use_id", "toolu_" + n},
                                    {"content", std::string(20000, 'r')}}})}}}});
  line({{"type", "progress"}, {"data", {{"type", "hook_progress"}, {"hookEvent", "PreToolUse"}}}});
  line({{"type", "system"}, {"message", json::object()}});
}

bool made_transcript = false;

const fs::path& transcript() {
  static const fs::path path = [] {
    made_transcript = true;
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

void report(benchmark::State& state, const std::vector<double>& times, std::int64_t added) {
  state.counters["median_ms"] = median(times) / 1e6;
  state.counters["peak_added_kib"] = static_cast<double>(added) / 1024.0;
  state.counters["file_mib"] = static_cast<double>(fs::file_size(transcript())) / (1024.0 * 1024.0);
}

void BM_BareLineLoop(benchmark::State& state) {
  const fs::path& source = transcript();
  std::vector<double> times;
  std::int64_t added = 0;
  for (auto _ : state) {
    const std::int64_t before = live_bytes.load();
    reset_peak();
    std::uint64_t lines = 0;
    times.push_back(time_ns([&] {
      std::ifstream in(source, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) ++lines;
    }));
    added = std::max(added, peak_added(before));
    benchmark::DoNotOptimize(lines);
  }
  floor_median_ns = median(times);
  report(state, times, added);
}

void BM_ExtractExcerpt(benchmark::State& state) {
  const fs::path& source = transcript();
  const fs::path destination = source.parent_path() / "echo-input-1.jsonl";
  const std::int64_t cutoff = state.range(0) == 0 ? 0 : kStart + 1000000;  // all, or none after
  std::vector<double> times;
  std::int64_t added = 0;
  for (auto _ : state) {
    const std::int64_t before = live_bytes.load();
    reset_peak();
    std::expected<echo::ExcerptCounts, std::error_code> counts;
    times.push_back(time_ns([&] {
      counts = echo::extract_excerpt(source, destination, cutoff, echo::EXCERPT_CAP_BYTES);
    }));
    added = std::max(added, peak_added(before));
    if (!counts) {
      state.SkipWithError("extract_excerpt failed");
      return;
    }
    state.counters["lines_written"] = static_cast<double>(counts->lines_written);
  }
  report(state, times, added);
  if (floor_median_ns > 0) state.counters["ratio"] = median(times) / floor_median_ns;
  // Flat: the cap, a line and buffers; far below the file.
  if (added > 8 * static_cast<std::int64_t>(echo::EXCERPT_CAP_BYTES) + (1 << 20)) {
    state.SkipWithError("extract_excerpt's memory grew with the transcript");
  }
}

}  // namespace

// Counted by the usable size of each block; kept out of line so the
// compiler sees no mismatch between the replaced operators and malloc.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  for (std::int64_t peak = peak_bytes.load();
       now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK(BM_BareLineLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractExcerpt)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The transcript's 200 MB go with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made_transcript) {
    std::error_code ec;
    fs::remove_all(transcript().parent_path(), ec);
  }
  return 0;
}
