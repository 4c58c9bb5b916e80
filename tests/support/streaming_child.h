#pragma once
/// A child process whose standard output is read line by line while it runs,
/// for tests of long-running commands such as a stream `poll`.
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

namespace vurn::test {

/// The operating-system side of a started child (platform files).
struct PipedProcess {
  std::intptr_t out = -1;      ///< read end of the child's standard output
  std::intptr_t err = -1;      ///< read end of the child's standard error
  std::intptr_t process = -1;  ///< process handle (Windows); the pid elsewhere
  std::uint32_t pid = 0;
};
/// Starts `exe` with `args`, the caller's environment, no standard input
/// (the null device) and both output streams on pipes.
std::optional<PipedProcess> start_piped(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args);
/// Reads what is there (blocking); 0 at the end of the stream or on error.
std::size_t read_pipe(std::intptr_t end, char* buf, std::size_t size);
void close_pipe(std::intptr_t end);
/// Ends the child at once (SIGKILL, TerminateProcess).
void kill_piped(const PipedProcess& child);
/// Waits for the child and returns its exit code (128 + N for a death by
/// signal N), releasing it.
int wait_piped(PipedProcess& child);

class StreamingChild {
 public:
  /// Starts the child and its two reader threads; null when it cannot start.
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

  std::uint32_t pid() const { return child_.pid; }
  /// Ends the child at once.
  void kill();
  /// Waits for the child (and the end of both streams); its exit code.
  int wait();
  /// Everything the child wrote on standard error so far.
  std::string err_text();

 private:
  explicit StreamingChild(PipedProcess child);
  void pump_out();
  void pump_err();

  PipedProcess child_;
  bool waited_ = false;
  int exit_code_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool out_ended_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace vurn::test
