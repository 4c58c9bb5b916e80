#pragma once
/// Pieces every benchmark here uses: a throwaway data home, a spool filled
/// in one go, timing of one call or of one program run, and the medians
/// reported as counters. The
/// benchmarks run on Linux.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vurn::bench {

/// A fresh, empty directory under the system's temp directory named
/// `prefix` followed by this process's id, made the data home (VORQ_HOME).
std::filesystem::path fresh_home(const std::string& prefix);

/// The vurn to measure: the build VURN_BENCH_VURN names (for comparing
/// link options), or the one beside this benchmark.
std::string vurn_under_test();

/// One row written straight into a spool's messages table.
struct SpoolRow {
  std::string body;
  std::int64_t created_at = 0;
  bool delivered = false;
};

/// Writes `count` rows from `from` into the spool of perch `id` under
/// `root`, in one transaction; `row(i)` gives the i-th. Each never expires
/// and is not deferred.
void fill_spool(const std::string& id, const std::filesystem::path& root, const std::string& from,
                int count, const std::function<SpoolRow(int)>& row);

/// The wall time of one call of `f`, in nanoseconds.
template <class F>
double time_ns(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

/// Runs `argv` (the program's path first) with `input` on its standard input
/// and returns what it wrote to standard output.
std::string run_with_input(const std::vector<std::string>& argv, const std::string& input);

/// The wall time of `run_with_input`, in microseconds; its output goes to
/// `output` when given.
double timed_run_us(const std::vector<std::string>& argv, const std::string& input,
                    std::string* output = nullptr);

/// The median of `v`: the mean of the two middle values when there are as
/// many values on both sides.
double median(std::vector<double> v);

/// The value in the middle of `v`; of two middle values the larger.
double upper_median(std::vector<double> v);

}  // namespace vurn::bench
