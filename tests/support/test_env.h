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

/// The names of a directory's entries, sorted.
std::vector<std::string> entry_names(const fs::path& dir);

/// The directory holding the test executable, the built vurn and the helpers.
fs::path bin_dir();
/// The path of an executable in bin_dir() (the platform suffix is added).
fs::path bin_path(const std::string& name);

}  // namespace vurn::test
