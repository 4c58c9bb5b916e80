#include "bench_support.h"

#include <algorithm>

#include "util/env.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::bench {

std::filesystem::path fresh_home(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(util::current_pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  util::set_env("VORQ_HOME", util::to_utf8(dir));
  return dir;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double upper_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vurn::bench
