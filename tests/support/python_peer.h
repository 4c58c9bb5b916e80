#pragma once
/// A python3 child process as a network peer that no one here wrote. Used on
/// POSIX only: on Windows `available()` is false and tests skip.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"
#include "util/subprocess.h"

namespace vurn::test {

/// A Python script that listens on a free loopback port, prints the port,
/// accepts one connection and reads one length-prefixed frame from it, then
/// ends its sending side as a perch listener does. Then `report` runs (top-level Python lines) with
/// `n` (the frame's length), `text` (its payload decoded as UTF-8) and `after` (what one more read
/// returned: empty when the peer closed after the frame).
std::string python_frame_reader(std::string_view report);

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
  std::optional<util::Subprocess> child_;
};

}  // namespace vurn::test
