#include "poll/poll_loop.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "msg/poll_events.h"
#include "msg/registry.h"
#include "msg/spool.h"
#include "store/handoff.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/stop_signal.h"
#include "util/stream_room.h"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using Clock = PollLoop::Clock;

/// How often a running poll makes sure its registry row still exists.
constexpr std::chrono::seconds kRegistryCheckInterval{1};
/// How often a stream poll asks whether a newer installed version should
/// take over.
constexpr std::chrono::seconds kHandoffCheckInterval{5};
/// The floor under `--timeout`, the per-wait cap.
constexpr std::uint64_t kMinAcceptTimeoutMs = 50;
/// The longest single listener wait, whatever `--timeout` allows: a stop
/// request cannot cut a wait short everywhere (on Windows it arrives on
/// another thread).
constexpr std::uint64_t kLongestWaitMs = 500;
/// The longest sender shown in a notice, so that the notice itself fits.
constexpr std::size_t kNoticeSenderBytes = 120;

/// A fault a running stream meets and goes on after (a frame it could not
/// read, a message it could not keep): said at once, since the run may last
/// for hours. What ends a run is an `Error` for the dispatch.
void warning_line(const std::string& text) { (void)util::write_line(stderr, "vurn: " + text); }

std::string pulse_line() { return "PULSE_TRIGGER (" + common::utc_iso(util::now_secs()) + ")"; }

std::uint64_t millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

/// The sender as an attribute, escaped and cut to about `limit` bytes at a
/// character's start, so a sender of many quotes cannot make the notice
/// longer than the stream prints.
std::string shortened_attr(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::string piece = event_attr_escape(text.substr(at, next - at));
    if (out.size() + piece.size() > limit) return out + "...";
    out += piece;
    at = next;
  }
  return out;
}

}  // namespace

std::string waiting_notice(const common::PayloadParts& received) {
  return "<EVENT type=\"msg_waiting\" from=\"" +
         shortened_attr(received.reply_to, kNoticeSenderBytes) + "\" bytes=\"" +
         std::to_string(received.body.size()) +
         "\">A message too long for this stream waits in the spool: it comes whole with the "
         "next prompt or tool call.</EVENT>";
}

Result<PollLoop> PollLoop::make(const PollRun& run, PollOutput out) {
  // A cap of 0 would make every wait return at once and the loop spin.
  const std::uint64_t cap_ms = std::clamp<std::uint64_t>(run.timeout_ms, kMinAcceptTimeoutMs,
                                                         std::numeric_limits<std::int32_t>::max());
  util::catch_stop_requests();
  auto listener = common::PerchListener::make(run.id, std::chrono::milliseconds(cap_ms));
  if (!listener) return fail(ErrorKind::failed, "vurn: poll " + run.id + ": " + listener.error());
  const auto vurnery = common::vurnery_dir();
  if (!vurnery) return std::unexpected(data_home_unusable(vurnery.error()));
  const auto dir = common::perch_dir(run.id);
  if (!dir) return std::unexpected(data_home_unusable(dir.error()));
  PollRun capped = run;
  capped.timeout_ms = cap_ms;
  return PollLoop(capped, std::move(out), std::move(*listener), *vurnery, common::ready_path(*dir));
}

PollLoop::PollLoop(const PollRun& run, PollOutput out, common::PerchListener listener,
                   fs::path root, fs::path ready)
    : run_(run),
      out_(std::move(out)),
      listener_(std::move(listener)),
      root_(std::move(root)),
      ready_(std::move(ready)),
      wait_ms_(std::min<std::uint64_t>(run.timeout_ms, kLongestWaitMs)),
      // Only an open-ended stream has the Monitor for its reader: a `--once`
      // or `--pulse-interval` run ends by itself, and its caller reads it whole.
      paced_(!run.once && !run.pulse_interval),
      pacer_(out_.now ? out_.now() : Clock::now()) {
  const auto start = Clock::now();
  next_row_check_ = start + kRegistryCheckInterval;
  next_handoff_check_ = start + kHandoffCheckInterval;
  if (run_.live && !run_.psyche) self_alarms_.emplace(run_.id);
  restart_pulse();
}

PollLoop::PollLoop(PollLoop&&) noexcept = default;

PollLoop::~PollLoop() {
  if (!finished_) (void)finish(End{});
}

Clock::time_point PollLoop::now() const { return out_.now ? out_.now() : Clock::now(); }

Clock::time_point PollLoop::real_time(Clock::time_point pace_time) const {
  if (!out_.now) return pace_time;
  return Clock::now() + (pace_time - out_.now());
}

bool PollLoop::holding() const {
  return paced_ && (handover_ || !pacer_.may_print(PACED_LINE_LIMIT, now()));
}

bool PollLoop::show_line(const std::string& line) {
  // A row is judged when the pace's room was seen, before its claim; a
  // frame as its write begins. The write's end is when the Monitor has it.
  const Clock::time_point judged = judged_at_.value_or(now());
  const bool written = out_.write_line ? out_.write_line(line) : util::write_line(stdout, line);
  if (!written) {
    output_ok_ = false;
    return false;
  }
  if (paced_) pacer_.printed(monitor_units(line), judged, now());
  if (run_.once) printed_once_event_ = true;
  return true;
}

bool PollLoop::show(const common::PayloadParts& received) {
  return show_line(event_line(received));
}

bool PollLoop::keep_aside(const std::string& payload) {
  const auto stored = listener_.spool(payload);
  if (stored) return true;
  if (may_print() && show(common::split_payload(payload))) return true;
  warning_line("poll " + run_.id +
               ": a message that reached the listener could not be kept: the spool refused it (" +
               stored.error().message + ")");
  return false;
}

bool PollLoop::leave_to_hooks(const std::string& payload) {
  const common::PayloadParts parts = common::split_payload(payload);
  const auto stored = common::spool_message_deferred(run_.id, parts.reply_to, parts.body, root_);
  if (!stored) {
    // Kept as an ordinary row it still reaches the hooks, or, printed,
    // the stream's output file whole: either beats losing it.
    warning_line("poll " + run_.id + ": a message too long for this stream could not be kept " +
                 "for the hooks: the spool refused it (" + stored.error().message + ")");
    return keep_aside(payload);
  }
  if (may_print()) (void)show_line(waiting_notice(parts));
  return true;
}

PollLoop::End PollLoop::finish(End how) {
  if (!finished_) {
    finished_ = true;
    listener_.release([this](const std::string& payload) { return keep_aside(payload); });
  }
  return how;
}

void PollLoop::restart_pulse() {
  if (!run_.pulse_interval) return;
  const std::uint64_t secs =
      std::min<std::uint64_t>(*run_.pulse_interval, 100ULL * 365 * 24 * 3600);
  pulse_due_ = Clock::now() + std::chrono::seconds(secs);
}

// About once a second: false once the perch was taken out of service (its
// `ready` file is gone: a stop, a sign-off or a clean-up), which ends the
// run; otherwise the registry row is put back when it vanished.
bool PollLoop::still_in_service() {
  if (Clock::now() < next_row_check_) return true;
  next_row_check_ = Clock::now() + kRegistryCheckInterval;
  if (!util::exists(ready_)) return false;
  // Only a missing row is put back; a row of another process means a newer
  // poll took the perch, which is its right.
  if (!common::lookup_address(run_.id, root_)) {
    (void)common::register_agent(run_.id, listener_.address(), root_);
  }
  return true;
}

SpoolShown PollLoop::show_waiting_rows(bool ignore_flag) {
  if (!may_print()) return {};
  RowPace pace;
  if (paced_) {
    // A row claimed because the pace had room is judged, and counted,
    // at the instant the room was seen, so the pace never sends it back.
    pace.has_turn = [this] {
      judged_at_ = now();
      return !handover_ && pacer_.may_print(PACED_LINE_LIMIT, *judged_at_);
    };
    pace.turn = [this](const std::string& text) {
      const auto at = judged_at_.value_or(now());
      const std::string line = event_line(common::split_sender_line(text));
      return pacer_.may_print(monitor_units(line), at) ? RowTurn::show : RowTurn::hold;
    };
    pace.too_long = [](const std::string& text) {
      return monitor_units(event_line(common::split_sender_line(text))) > PACED_LINE_LIMIT;
    };
    pace.left_to_hooks = [this](const std::string& text) {
      if (may_print()) (void)show_line(waiting_notice(common::split_sender_line(text)));
    };
  }
  const auto keep = [this](const std::string& payload) { return keep_aside(payload); };
  const SpoolShown shown = show_spooled(
      run_.id, ignore_flag,
      [&](const std::string& text) {
        const bool shown = show(common::split_sender_line(text));
        listener_.divert_waiting(keep);
        return shown;
      },
      run_.once ? 1 : std::numeric_limits<std::size_t>::max(),
      [this](const std::string& text) {
        const std::size_t bytes = event_line(common::split_sender_line(text)).size() + 1;
        return out_.has_room ? out_.has_room(bytes) : util::stream_has_room(stdout, bytes);
      },
      pace);
  judged_at_.reset();
  return shown;
}

std::optional<PollLoop::End> PollLoop::step() {
  if (util::stop_requested() || !still_in_service()) return End{};
  if (run_.may_hand_over && !handover_ && Clock::now() >= next_handoff_check_) {
    next_handoff_check_ = Clock::now() + kHandoffCheckInterval;
    handover_ = common::handoff_available();
  }
  if (handover_) {
    const Clock::time_point at = now();
    if (!paced_ || pacer_.rested_at(at) <= at) return End{0, std::move(*handover_)};
  }
  // Alarms of a live Self: the due ones are fired into its own spool here,
  // so the rows below show them at once, and `next_pulse_epoch` is the
  // second of the next alarm, so the wait ends in time for it.
  const std::optional<std::int64_t> next_pulse_epoch =
      self_alarms_ ? self_alarms_->step() : std::nullopt;

  // Messages spooled while no listener held the perch, or while the pace
  // held them. Frames that come in meanwhile go into the spool behind them.
  const SpoolShown spooled = show_waiting_rows(first_);
  first_ = false;
  if (spooled.output_failed || !output_ok_) return End{};
  if (spooled.shown > 0) {
    if (run_.once) return End{};
    restart_pulse();
  }
  if (pulse_due_ && Clock::now() >= *pulse_due_ && !holding()) {
    (void)show_line(pulse_line());
    return End{};
  }
  return wait_once(next_pulse_epoch);
}

std::optional<PollLoop::End> PollLoop::wait_once(std::optional<std::int64_t> next_pulse_epoch) {
  const std::uint64_t base_wait =
      pulse_due_ ? std::min(wait_ms_, millis_until(*pulse_due_)) : wait_ms_;
  // The wait ends as the next alarm's second begins, so the next step fires it then.
  auto deadline = compute_loop_deadline(base_wait, next_pulse_epoch);
  if (holding()) {
    const auto join = handover_ ? std::nullopt : pacer_.joinable_until(now());
    if (!join) {
      // Nothing may be printed before the pace opens (or, before a hand-over,
      // rests): new senders are refused meanwhile, and spool behind the rows
      // already waiting.
      const Clock::time_point opens = handover_ ? pacer_.rested_at(now()) : pacer_.opens_at(now());
      listener_.hold_until(std::min(deadline, real_time(opens)),
                           [this](const std::string& payload) { return keep_aside(payload); });
      return std::nullopt;
    }
    // Only the batch under way takes a line: a frame may join it till its end.
    deadline = std::min(deadline, real_time(*join));
  }
  auto received = listener_.blocking_until(deadline);
  if (!received) return std::nullopt;
  if (!*received) {
    warning_line("poll " + run_.id + ": a message could not be read: " + received->error().message);
    return std::nullopt;
  }
  return take(**received);
}

std::optional<PollLoop::End> PollLoop::take(common::Delivery& delivery) {
  // A message whose sender found no listener and spooled it while this run
  // waited was kept before this one: it comes first, so the stream shows
  // messages in the order in which they were kept (a look at the flag, when
  // nothing was spooled). Should that use up a `--once` run's one event, or
  // the reader be gone, this one waits in the spool behind.
  const SpoolShown earlier = show_waiting_rows(false);
  if (earlier.output_failed || !output_ok_ || (run_.once && earlier.shown > 0)) {
    if (keep_aside(delivery.payload())) delivery.kept();
    return End{};
  }
  const common::PayloadParts parts = common::split_payload(delivery.payload());
  const std::string line = event_line(parts);
  const bool too_long = paced_ && monitor_units(line) > PACED_LINE_LIMIT;
  // What the stream prints of it: its line, or the notice that it waits.
  const std::size_t units = monitor_units(too_long ? waiting_notice(parts) : line);
  if (paced_ && !pacer_.may_print(units, now())) {
    // The rows before it filled the batch: it waits behind them.
    if (keep_aside(delivery.payload())) delivery.kept();
    return std::nullopt;
  }
  if (too_long) {
    if (leave_to_hooks(delivery.payload())) delivery.kept();
    return output_ok_ ? std::nullopt : std::optional<End>(End{});
  }
  if (!show_line(line)) {
    // The reader is gone: the message waits in the spool for the next poll.
    if (keep_aside(delivery.payload())) delivery.kept();
    return End{};
  }
  delivery.kept();
  if (run_.once) return End{};
  restart_pulse();
  return std::nullopt;
}

PollLoop::End PollLoop::run() {
  for (;;) {
    if (auto end = step()) return finish(std::move(*end));
  }
}

}  // namespace vurn
