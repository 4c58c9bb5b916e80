#pragma once
/// A child process that runs on while the test looks at it (its id, the
/// process table, ending it). `run_child` is for children run to completion.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vurn::test {

/// A started child. It is ended and reaped on destruction when the test did
/// not wait for it.
class TestChild {
 public:
  /// Starts `exe` with `args` (the program name is added); null when it
  /// cannot be started.
  static std::unique_ptr<TestChild> start(const std::filesystem::path& exe,
                                          const std::vector<std::string>& args);
  virtual ~TestChild() = default;
  virtual std::uint32_t pid() const = 0;
  /// Waits for the child to end and returns its exit code. The child's id
  /// is released afterwards.
  virtual int wait() = 0;
};

}  // namespace vurn::test
