#pragma once
/// How the Psyche wrapper runs a child it waits for (the inner poll, a
/// coding-agent turn, the orphan path's echo-commune run): to its end or its
/// time limit, looking every quarter second whether it must stop early (a
/// stop request reached the wrapper), and reporting now and then while a
/// long child runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/subprocess.h"

namespace vurn::live::wrapper {

struct ChildWatch {
  /// Asked between two waits; true ends the child: it is asked to stop, and
  /// ended at once when it is still there after `stop_grace`.
  std::function<bool()> stop;
  /// Called every `report_every` while the child runs, with how long it ran.
  std::function<void(std::chrono::seconds)> report;
  std::chrono::seconds report_every{60};
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds stop_grace{2000};
};

struct WatchedRun {
  std::string out;
  std::string err;
  /// As `Subprocess::exit_code` reads it; -1 when none could be had.
  std::int32_t exit_code = -1;
  bool timed_out = false;  ///< the limit passed and the child was ended
  bool stopped = false;    ///< `stop` said so and the child was ended
  std::chrono::milliseconds run_time{0};
};

/// Starts the child, writes `input` to its standard input when that is a pipe
/// and closes it, and keeps both piped outputs until it ends, its `limit`
/// passes (none: no limit) or `watch.stop` asks for its end. A child that
/// exited counts as ended even while a child of its own still holds its
/// output open. The error is the start's.
[[nodiscard]] std::expected<WatchedRun, std::string> run_watched(
    const util::SubprocessOptions& options, std::string_view input,
    std::optional<std::chrono::milliseconds> limit, const ChildWatch& watch);

}  // namespace vurn::live::wrapper
