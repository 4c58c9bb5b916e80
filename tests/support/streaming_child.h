#pragma once
/// A child process whose standard output is read line by line while it runs,
/// for tests of long-running commands such as a stream `poll`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/subprocess.h"

namespace vurn::test {

/// The child's input is the null device; a thread of its own drains both of
/// its outputs all the time, so the child never waits on a full pipe while
/// the test does something else.
class StreamingChild {
 public:
  /// Starts the child and its reader thread; null when it cannot start.
  static std::unique_ptr<StreamingChild> start(const std::filesystem::path& exe,
                                               const std::vector<std::string>& args);
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;
  /// Kills and reaps a child the test did not wait for.
  ~StreamingChild();

  /// The next complete output line without its line feed; nothing when none
  /// arrives within `timeout` or the output has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Every complete line that arrives until the output ends or `timeout`
  /// passes with no new line.
  std::vector<std::string> read_lines_until_quiet(std::chrono::milliseconds timeout);
  /// Whether the child's standard output has ended (it may hold unread lines).
  bool output_ended();

  std::uint32_t pid() const { return pid_; }
  /// Ends the child at once.
  void kill();
  /// Waits for the child (and the end of both streams); its exit code.
  int wait();
  /// Like `wait`, for at most `timeout`; nothing while the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  /// Everything the child wrote on standard error so far.
  std::string err_text();

 private:
  explicit StreamingChild(util::Subprocess child);
  void pump();

  // Only the reader thread touches the child until it has been joined.
  util::Subprocess child_;
  const std::uint32_t pid_;
  std::atomic<bool> kill_asked_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool out_ended_ = false;
  /// Set once the child has ended and both streams with it.
  std::optional<int> exit_code_;
  std::thread reader_;
};

}  // namespace vurn::test
