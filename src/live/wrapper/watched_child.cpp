/*
 * Runs one child in a loop that checks the stop request, the limit and the report time, then reads
 * the pipes and checks for exit within one tick. A child that exited ends the loop even while its
 * output is still held open, and its remaining output gets a short extra read. With no exit code,
 * the child is terminated (after a stop only) and then killed.
 */
#include "live/wrapper/watched_child.h"

#include <algorithm>

namespace vurn::live::wrapper {
namespace {

using Clock = std::chrono::steady_clock;

/// What is left to read once the child itself is gone: only what already
/// waits in the pipes, with a moment for the last writes to arrive.
constexpr std::chrono::milliseconds kAfterExit{500};

}  // namespace

std::expected<WatchedRun, std::string> run_watched(const util::SubprocessOptions& options,
                                                   std::string_view input,
                                                   std::optional<std::chrono::milliseconds> limit,
                                                   const ChildWatch& watch) {
  const auto begun = Clock::now();  // the start and the input count as the child's time
  auto started = util::Subprocess::start(options);
  if (!started) return std::unexpected(std::move(started.error()));
  util::Subprocess& child = *started;
  if (options.in == util::Stdio::pipe) {
    child.write_stdin(input);
    child.close_stdin();
  }

  WatchedRun run;
  // No limit gives no_deadline, so only a stop or the child's end leaves the loop.
  const util::Deadline deadline = limit ? util::deadline_in(*limit) : util::no_deadline;
  // Report times step from the start, not from the last call: with 60 s they fall at 60, 120, 180
  // s even when a slice ran late.
  auto next_report = begun + watch.report_every;
  std::optional<std::int32_t> code;
  for (;;) {
    const auto now = Clock::now();
    if (watch.stop && watch.stop()) {
      run.stopped = true;
      break;
    }
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    if (watch.report && now >= next_report) {
      watch.report(std::chrono::duration_cast<std::chrono::seconds>(now - begun));
      next_report += watch.report_every;
    }
    // The slice never reaches past the limit, so a timeout is seen on the next pass.
    const util::Deadline slice = std::min(deadline, now + watch.tick);
    const bool drained = child.read_to_end(slice);
    code = child.wait(drained ? slice : util::Deadline{});
    if (code) {
      // An exit before the pipes were drained gets at most 500 ms more reading.
      if (!drained) child.read_to_end(util::deadline_in(kAfterExit));
      break;
    }
  }
  if (!code) {
    if (run.stopped) {
      child.terminate();
      // A stopped child gets stop_grace (2 s by default) to exit before it is killed.
      code = child.wait(util::deadline_in(watch.stop_grace));
    }
    if (!code) {
      child.kill();
      code = child.wait();
    }
    child.read_to_end(util::Deadline{});
  }
  // -1 when no exit code could be had even after the kill.
  run.exit_code = code.value_or(-1);
  run.out = child.take(util::Output::out);
  run.err = child.take(util::Output::err);
  // Measured from before the start, so starting the child and writing its input count toward
  // run_time.
  run.run_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  return run;
}

}  // namespace vurn::live::wrapper
