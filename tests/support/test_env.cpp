/*
 * Test fixture support. EnvGuard keeps each variable's first earlier value, or its absence, and
 * restores them all on destruction. TempDir makes a uniquely named directory under the system
 * temporary folder and removes it whole. TempHomeTest points VORQ_HOME at such a directory and
 * unsets the session variables. The path helpers locate built programs next to the running test
 * executable.
 */
#include "support/test_env.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "util/env.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::test {

EnvGuard::~EnvGuard() {
  // A saved nullopt unsets the variable again rather than setting it empty.
  for (const auto& [name, value] : saved_) util::set_env(name.c_str(), value);
}

void EnvGuard::set(const char* name, const std::optional<std::string>& value) {
  // Only the first set of a name saves the old value. If X is unset, then set to "a", then to "b",
  // it ends up unset again.
  if (!saved_.contains(name)) saved_[name] = util::env_utf8(name);
  util::set_env(name, value);
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id keeps parallel test processes apart, and the counter keeps apart two
  // directories made in the same clock tick.
  path_ = fs::temp_directory_path() / ("vurn-test-" + std::to_string(util::current_pid()) + "-" +
                                       std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void TempHomeTest::SetUp() {
  env.set("VORQ_HOME", util::to_utf8(dir_.path()));
  // The hooks and commands a test runs must not touch, nor take the perches
  // of, the session of whoever runs the tests.
  env.set("CLAUDE_ENV_FILE", std::nullopt);
  env.set("VURN_SESSION_ID", std::nullopt);
}

bool short_form() {
  // The variable is read once per process; later changes to it have no effect.
  static const bool short_run = util::env_utf8("VURN_TEST_SHORT") == "1";
  return short_run;
}

fs::path bin_dir() { return util::current_exe().parent_path(); }

fs::path bin_path(const std::string& name) {
  fs::path p = bin_dir() / name;
  // The suffix is copied from the test executable's own extension, for example ".exe" on Windows
  // and nothing where executables have none.
  if (!util::current_exe().extension().empty()) p += util::current_exe().extension();
  return p;
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(util::to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vurn::test
