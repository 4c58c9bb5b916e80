#pragma once
/// A python3 child process as a network peer that no one here wrote. Used on
/// POSIX only: on Windows `available()` is false and tests skip.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vurn::test {

class PythonPeer {
 public:
  /// True when a python3 interpreter can be started here.
  static bool available();

  /// Starts python3 running `script` with `args`; its standard output is
  /// readable through `read_line`.
  PythonPeer(const std::string& script, const std::vector<std::string>& args);
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  /// Waits for the process when `wait` was not called.
  ~PythonPeer();

  /// The next output line without its line break; nothing at the end of output.
  std::optional<std::string> read_line();
  /// Waits for the process to end and returns its exit status (-1 when it
  /// could not be started).
  int wait();

 private:
  TempDir dir_;
  std::FILE* out_ = nullptr;
};

}  // namespace vurn::test
