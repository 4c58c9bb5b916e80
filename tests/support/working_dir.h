#pragma once
/// Runs one scope of a test in another working directory: files a command
/// writes relative to it (the project's agent-id history) land there, and so
/// do those of the children the test starts.
#include <filesystem>

namespace vurn::test {

class WorkingDir {
 public:
  explicit WorkingDir(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  ~WorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }

 private:
  std::filesystem::path before_;
};

}  // namespace vurn::test
