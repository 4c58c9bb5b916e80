#pragma once
/// A child process that runs on while the test looks at it (its id, the
/// process table, ending it). `run_child` is for children run to completion.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/subprocess.h"

namespace vurn::test {

/// A started child sharing the caller's standard streams. It is ended and
/// reaped on destruction when the test did not wait for it.
class TestChild {
 public:
  /// Starts `exe` with `args` (the program name is added); null when it
  /// cannot be started.
  static std::unique_ptr<TestChild> start(const std::filesystem::path& exe,
                                          const std::vector<std::string>& args);
  std::uint32_t pid() const { return pid_; }
  /// Waits for the child to end and returns its exit code (128 + N for a
  /// death by signal N). The child's id is released afterwards.
  int wait();

 private:
  explicit TestChild(util::Subprocess child);

  std::optional<util::Subprocess> child_;
  std::uint32_t pid_;
};

}  // namespace vurn::test
