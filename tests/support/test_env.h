#pragma once
/// Test fixtures: a throwaway data home and scoped environment changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vurn::test {

namespace fs = std::filesystem;

/// Sets environment variables for one scope and restores them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const char* name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// A fresh empty directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Fixture: VORQ_HOME points at a fresh temporary directory.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  fs::path home() const { return dir_.path(); }
  EnvGuard env;

 private:
  TempDir dir_;
};

/// Whether the heavy tests run their short form: the legs that run every
/// test slower (sanitizers, Wine) set VURN_TEST_SHORT=1; the Linux dev leg
/// runs the whole form. A short form does fewer rounds of the same steps, so
/// it still catches what the whole one catches, only less often.
bool short_form();
/// `whole` in a whole run, `brief` in a short one.
template <class T>
T whole_or_short(T whole, T brief) {
  return short_form() ? brief : whole;
}

/// The names of a directory's entries, sorted.
std::vector<std::string> entry_names(const fs::path& dir);

/// The checkout the tests were built from.
fs::path source_dir();
/// The directory holding the test executable, the built vurn and the helpers.
fs::path bin_dir();
/// The path of an executable in bin_dir() (the platform suffix is added).
fs::path bin_path(const std::string& name);

}  // namespace vurn::test
