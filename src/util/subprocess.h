#pragma once
/// A child process the caller talks to while it runs: text written to its
/// standard input, its standard output and error read to the end or line by
/// line, each wait bounded by a deadline, and its end waited for or forced.
///
/// Only the streams it is given reach the child: no other handle or
/// descriptor of the caller is inherited. Whenever the caller waits on a
/// child (a read, `flush_stdin`, `wait`, or a `WaitSet`), queued input is
/// written and both output pipes are drained into memory, so neither side
/// can block the other on a full pipe. Output is kept, without a limit,
/// until the caller takes it. A `Subprocess` is used from one thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/command_line.h"

namespace vurn::util {

/// A point on the steady clock after which a wait gives up. One already
/// passed takes only what is there without waiting.
using Deadline = std::chrono::steady_clock::time_point;
/// Waits as long as it takes.
inline constexpr Deadline no_deadline = Deadline::max();

/// A deadline `timeout` from now.
Deadline deadline_in(std::chrono::milliseconds timeout);

/// What one standard stream of the child is.
enum class Stdio {
  pipe,     ///< a pipe to the caller
  inherit,  ///< the caller's own stream
  null,     ///< the null device
  none,     ///< no stream at all (Windows: no handle); elsewhere the null device
};

/// One of the child's two output streams.
enum class Output { out, err };

struct SubprocessOptions {
  /// The program; it is also the child's first argument. A name without a
  /// folder is looked up on PATH (on Windows with PATHEXT, and never in the
  /// current directory: util/program_search).
  std::filesystem::path program;
  /// The arguments after the program name, UTF-8. On Windows each is quoted
  /// so the C runtime gives it back unchanged.
  std::vector<std::string> args;
  /// The child's working directory; none: the caller's.
  std::optional<std::filesystem::path> cwd;
  /// Empty: the caller's environment; otherwise the child's whole environment.
  EnvList env;
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  /// POSIX: the child leads a new session; Windows: a new process group,
  /// for a child with a window (one without has a console of its own).
  bool new_session = false;
  /// Windows: no console window (a child that shares the caller's console
  /// through inherited streams wants false). Ignored elsewhere. Under Wine
  /// the hidden console's host holds copies of the child's standard handles
  /// until the child ends, so a stream the child closes early ends only then.
  bool no_window = true;
  /// Windows: started outside the caller's job, so ending the job leaves the
  /// child running; the start fails when the job forbids it. Ignored elsewhere.
  bool breakaway_from_job = true;
};

/// Why a line read returned no line.
enum class ReadStop {
  timed_out,  ///< the deadline passed first
  ended,      ///< the stream has ended (or is not a pipe) and nothing is left
};

class Subprocess {
 public:
  /// The exit status a child ended by `kill` reads on Windows, as a death by
  /// SIGKILL reads on POSIX.
  static constexpr std::int32_t killed_status = 137;

  /// Starts the child. The error is a fixed text naming the step that failed
  /// (e.g. "posix_spawn failed", "CreateProcessW failed"); a program that
  /// does not exist fails here.
  [[nodiscard]] static std::expected<Subprocess, std::string> start(
      const SubprocessOptions& options);
  /// Starts a child that outlives the caller and returns its pid: its three
  /// standard streams are the null device whatever `options` says, it
  /// inherits nothing else, leads a session of its own (POSIX: a double fork,
  /// so init reaps it; Windows: a process group of its own, no window,
  /// outside the caller's job) and nothing waits for it.
  [[nodiscard]] static std::expected<std::uint32_t, std::string> start_detached(
      const SubprocessOptions& options);

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  /// A child not yet waited for is killed and reaped.
  ~Subprocess();

  std::uint32_t pid() const;

  /// Queues `data` for the child's standard input. False when the input is
  /// not a pipe, was closed, or the child closed its end (what it did not
  /// take is dropped).
  bool write_stdin(std::string_view data);
  /// Closes the child's standard input once everything queued is written.
  void close_stdin();
  /// Waits until everything queued is written (and the input closed when
  /// asked). False when the deadline passed first or the child closed its
  /// end before taking it all.
  [[nodiscard]] bool flush_stdin(Deadline deadline);

  /// The next line of `stream` without its line feed (bytes unaltered
  /// otherwise); at the end of the stream a last piece without a line feed
  /// counts as a line.
  [[nodiscard]] std::expected<std::string, ReadStop> read_line(Output stream, Deadline deadline);
  /// Reads both piped outputs until both have ended; false when the deadline
  /// passed first (what arrived is kept).
  bool read_to_end(Deadline deadline);
  /// Reads both piped outputs until both have ended or the child has ended.
  /// Once it has ended, what the pipes hold then is read and the caller's
  /// ends are closed, so a grandchild that inherited them (and may keep
  /// them open for hours) holds up nothing; its later writes fail. False
  /// when the deadline passed first (what arrived is kept).
  bool read_until_exit(Deadline deadline);
  /// Everything read from `stream` and not yet taken, taken now.
  std::string take(Output stream);
  /// Whether `stream` has ended (a stream that is not a pipe has).
  bool ended(Output stream) const;
  /// Stops reading `stream`: the caller's end of its pipe is closed, so the
  /// child's later writes there fail as when their reader went away. What
  /// was read before stays to be taken; the stream counts as ended.
  void close_output(Output stream);

  /// Waits for the child to end, draining its pipes meanwhile; its exit
  /// status, or none when the deadline passed first. Output still in the
  /// pipes after the end stays there for `read_to_end`.
  std::optional<std::int32_t> wait(Deadline deadline = no_deadline);
  /// The exit status once the child has been seen to end: POSIX the status
  /// of a normal exit, 128 + N for a death by signal N; Windows the exit
  /// code read as signed, 259 (STILL_ACTIVE) as -1. -1 when no status could
  /// be had (a caller that ignores SIGCHLD).
  std::optional<std::int32_t> exit_code() const;
  /// Ends the child at once (SIGKILL; TerminateProcess with `killed_status`).
  /// Nothing when it has already been seen to end.
  void kill();
  /// Asks the child to end (SIGTERM, which it may handle; on Windows, where
  /// a child without a console has no such request, the same as `kill`).
  /// Nothing when it has already been seen to end.
  void terminate();
  /// Passes on a stop request the caller got to a child that shares its
  /// streams: SIGTERM on POSIX; nothing on Windows, where such a child shares
  /// the console and gets its events itself.
  void pass_on_stop();

  struct Impl;

 private:
  explicit Subprocess(std::unique_ptr<Impl> impl);
  friend class WaitSet;
  std::unique_ptr<Impl> impl_;
};

/// What `run_subprocess` leaves.
struct SubprocessResult {
  std::string out;  ///< standard output, when it was a pipe
  std::string err;  ///< standard error, when it was a pipe
  std::int32_t exit_code = -1;
  /// The deadline passed: the child was killed and `exit_code` is its status.
  bool timed_out = false;
};

/// Starts a child, writes `input` to its standard input (when that is a
/// pipe) and closes it, reads both piped outputs until the child ends
/// (`read_until_exit`: a grandchild left holding them does not keep the run
/// waiting) and waits for the child. At the deadline the child is killed and
/// what it wrote is kept.
[[nodiscard]] std::expected<SubprocessResult, std::string> run_subprocess(
    const SubprocessOptions& options, std::string_view input = {}, Deadline deadline = no_deadline);

}  // namespace vurn::util
