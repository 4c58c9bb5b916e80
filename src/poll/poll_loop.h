#pragma once
/// The listening loop of one `poll` run, from its listener's construction
/// to its release. Each `step` is one iteration:
///
///  1. end the run on a stop request or once the perch's `ready` file is
///     gone (looked at about once a second, when the listener's registry
///     row is put back if it vanished); every few seconds a run that may
///     hand over asks whether a newer installed version should take over;
///  2. fire a live Self's due alarms into its own spool;
///  3. show the waiting non-deferred spool rows (`show_spooled`): `--once`
///     shows the oldest one alone as its one event;
///  4. print the pulse line and end once `--pulse-interval` seconds passed
///     without a delivery;
///  5. wait on the listener until the loop deadline, and print a frame the
///     listener hands out, after the rows a sender spooled meanwhile.
///
/// A stream run (neither `--once` nor `--pulse-interval`) is paced for Claude Code's Monitor
/// (`StreamPacer`): while the pace holds, rows wait in the spool and the
/// listener refuses new frames (`common::PerchListener::hold_until`), whose senders
/// spool them at once; a line longer than the Monitor passes whole is left
/// to the message hooks as a deferred row, and a short notice of it is
/// printed instead. So every line the stream prints reaches the model whole.
///
/// Whatever way the loop ends, `finish` releases the listener: what its
/// senders already left to it goes into the spool, the rest is refused.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "alarms/firing.h"
#include "msg/listener.h"
#include "msg/poll_wait.h"
#include "msg/protocol.h"
#include "poll/pacer.h"
#include "poll/spooled_rows.h"
#include "store/error.h"

namespace vurn {

/// What a `poll` run was asked to do.
struct PollRun {
  std::string id;
  bool once = false;
  bool live = false;
  bool psyche = false;
  std::optional<std::uint64_t> pulse_interval{};
  std::uint64_t timeout_ms = DEFAULT_ACCEPT_TIMEOUT_MS;
  /// It may hand its perch over to a newer installed version.
  bool may_hand_over = false;
};

/// Where the loop's lines go, and the clock of its pace. Each member left
/// empty is standard output, its room, or the steady clock.
struct PollOutput {
  std::function<bool(const std::string& line)> write_line{};
  std::function<bool(std::size_t bytes)> has_room{};
  std::function<std::chrono::steady_clock::time_point()> now{};
};

/// The notice a stream prints for a message it leaves to the hooks.
std::string waiting_notice(const common::PayloadParts& received);

class PollLoop {
 public:
  using Clock = std::chrono::steady_clock;
  /// How a run ended: its exit status, or the newer executable that takes
  /// over from here (the listener has been released by then).
  struct End {
    int status = 0;
    std::optional<std::filesystem::path> hand_over_to{};
  };

  /// Builds the perch's listener (registering it) and the loop around it.
  /// Stop requests are caught first: a `stop` that finds the registry row
  /// must reach the clean-up, not end the process.
  static Result<PollLoop> make(const PollRun& run, PollOutput out = {});

  PollLoop(PollLoop&&) noexcept;
  PollLoop& operator=(PollLoop&&) = delete;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;
  ~PollLoop();

  /// Steps until the run ends, then finishes it.
  End run();
  /// One iteration; how the run ended, or nothing when it goes on.
  std::optional<End> step();
  /// Releases the listener (once) and returns `how`.
  End finish(End how);

  /// Step 3: the waiting rows, paced for a stream.
  SpoolShown show_waiting_rows(bool ignore_flag);
  /// Whether the pace holds new lines back now (a run that ends by itself never does).
  bool holding() const;
  const StreamPacer& pacer() const { return pacer_; }
  const common::PerchListener& listener() const { return listener_; }

 private:
  PollLoop(const PollRun& run, PollOutput out, common::PerchListener listener,
           std::filesystem::path root, std::filesystem::path ready);

  Clock::time_point now() const;
  /// The steady-clock instant of a pace instant.
  Clock::time_point real_time(Clock::time_point pace_time) const;
  bool may_print() const { return output_ok_ && !printed_once_event_; }
  /// Prints one line; false once the reader is gone.
  bool show_line(const std::string& line);
  bool show(const common::PayloadParts& received);
  /// Keeps a frame the loop cannot show now: in the spool, or shown now
  /// when the spool refuses it and the run may still print.
  bool keep_aside(const std::string& payload);
  /// Keeps a frame too long for the stream for the hooks, and prints its notice.
  bool leave_to_hooks(const std::string& payload);
  bool still_in_service();
  void restart_pulse();
  /// Shows one frame, or keeps it when it cannot be shown now.
  std::optional<End> take(common::Delivery& delivery);
  /// One wait, or a hold while the pace lets nothing through.
  std::optional<End> wait_once(std::optional<std::int64_t> next_pulse_epoch);

  PollRun run_;
  PollOutput out_;
  common::PerchListener listener_;
  std::filesystem::path root_;
  std::filesystem::path ready_;
  std::uint64_t wait_ms_;
  bool paced_;
  StreamPacer pacer_;
  /// While spooled rows are handed out: the instant the pace judged the row
  /// under way, at which its line counts as printed, so the pace's view of
  /// the batch is the one it judged by.
  std::optional<Clock::time_point> judged_at_;
  bool output_ok_ = true;
  bool printed_once_event_ = false;
  bool first_ = true;
  bool finished_ = false;
  std::optional<Clock::time_point> pulse_due_;
  Clock::time_point next_row_check_;
  Clock::time_point next_handoff_check_;
  /// A newer version found to take over. The successor prints to the same
  /// reader with a pace of its own, fresh, so a paced stream first prints
  /// nothing until its own pace has rested.
  std::optional<std::filesystem::path> handover_;
  std::optional<alarms::SelfAlarms> self_alarms_;
};

}  // namespace vurn
