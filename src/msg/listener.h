#pragma once
/// A perch's listener: a loopback TCP socket registered under the perch id in
/// the registry.
///
/// A sender writes one frame and waits. The listener, once it holds the
/// whole frame and is ready to show it, ends its own side of the connection;
/// a sender that reads that end closes in order, and only then is the frame
/// the listener's to keep (and the sender says "delivered"). A sender that
/// saw no end in time resets the connection and spools the message itself,
/// and the listener drops its copy. A sender that closes right after its
/// frame (older versions do) leaves the frame to the listener at once.
///
/// So the listener ends its side only for the frame it is about to hand to
/// its caller; a frame it cannot show now (while its caller shows spooled
/// rows, or when it is released) is refused (`take_back_frame`), and its
/// sender keeps it; a sender that gave up takes its frame back the same way.
/// Every accepted connection resets when closed unless its frame was kept,
/// also when the process dies, so a sender never mistakes a dead listener
/// for one that took its frame (except under Wine, where no reset is sent).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg/protocol.h"
#include "store/error.h"
#include "util/io_error.h"
#include "util/net.h"

namespace vurn::common {

/// How long the listener waits for its sender's orderly close after ending
/// its own side; past it the connection is reset and the frame left to the
/// sender (which spools it when it reads the end late, since it sees the reset).
inline constexpr std::chrono::milliseconds ACK_CLOSE_LIMIT{5000};

/// The listener ends its side for one waiting frame at a time, for this long
/// at most: past it, a sender slow to close holds up the next one no longer.
inline constexpr std::chrono::milliseconds ACK_TURN{200};

/// A frame whose sender has let go of it, handed to the listener's caller.
/// The caller prints or stores the payload, then calls `kept`: the
/// connection then closes in order (an older sender waits for that close as
/// its answer). Without `kept` the connection is reset, which tells such a
/// sender to keep the message itself.
class Delivery {
 public:
  Delivery(std::string payload, util::Socket conn)
      : payload_(std::move(payload)), conn_(std::move(conn)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() { take_back_frame(conn_); }

  /// The frame's payload, sender line and final line break included.
  const std::string& payload() const { return payload_; }
  /// The frame was printed or stored: the connection ends in order.
  void kept();

 private:
  std::string payload_;
  util::Socket conn_;
};

/// Keeps a frame the listener cannot hand to a caller of `blocking_until`
/// (one left to it while its caller shows spooled rows, or at its release):
/// true once the frame is printed or stored.
using FrameKeeper = std::function<bool(const std::string& payload)>;

class PerchListener {
 public:
  using Received = std::expected<Delivery, util::IoError>;

  /// Binds 127.0.0.1 on a port the system picks and registers it under `id`
  /// in the registry of the vurnery directory. `accept_timeout` caps each
  /// readiness wait of `blocking_until`. Errors: "Failed to bind TCP
  /// listener: {}", "Failed to get local address: {}", "Failed to register
  /// address: {}", and "Invalid perch id: {}" for an id that cannot name a
  /// perch directory (checked before any path is built).
  [[nodiscard]] static std::expected<PerchListener, std::string> make(
      std::string_view id, std::chrono::milliseconds accept_timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  /// Releases (see `release`), keeping frames in the spool. A moved-from
  /// listener releases nothing.
  ~PerchListener();

  /// Waits at most the per-wait cap and at most until `deadline` for a
  /// frame whose sender let go of it (see the top of this header): nothing
  /// when none came in that time; otherwise the frame, or the read error of
  /// a connection that failed (a frame too large or not UTF-8, a peer that
  /// closed early, one whose frame did not arrive within FRAME_READ_LIMIT of
  /// its accept, or one that never closed after the listener's end). The
  /// listener ends its side for one waiting frame at a time. Connections are
  /// read side by side, so a slow peer holds up nobody else. Without
  /// connections in progress the call makes exactly one readiness wait.
  std::optional<Received> blocking_until(std::chrono::steady_clock::time_point deadline);

  /// For a caller busy elsewhere for a while (showing spooled rows), now and
  /// then: takes the waiting connections without waiting, hands each frame
  /// whose sender already let go of it to `keep`, and resets the others
  /// (given a moment to show they are from an older sender), so that their
  /// senders spool them at once, behind the rows already waiting.
  void divert_waiting(const FrameKeeper& keep);

  /// For a caller that may not show a frame before `deadline` (its reader
  /// takes lines at a pace): waits until then, at most the per-wait cap,
  /// doing with whatever arrives what `divert_waiting` does, as soon as it
  /// arrives. No frame is handed out.
  void hold_until(std::chrono::steady_clock::time_point deadline, const FrameKeeper& keep);

  /// Ends the listener's service now: unless disarmed, removes the registry
  /// row first, so no new sender finds it, and marks the record "BUSY"; then
  /// takes the connections that already wait, hands every frame whose sender
  /// let go of it to `keep` (the perch's spool when empty), resets the rest
  /// and closes the socket. A frame `keep` refuses has its connection reset.
  /// Returns how many frames were kept. Does nothing the second time.
  std::size_t release(const FrameKeeper& keep = {});

  /// Stores a frame's payload in this perch's spool, sender kept.
  [[nodiscard]] Result<void> spool(std::string_view payload) const;

  /// A disarmed listener's release leaves the registry row and the record alone.
  void set_disarmed(bool disarmed) { disarmed_ = disarmed; }
  bool disarmed() const { return disarmed_; }

  const std::string& id() const { return id_; }
  /// "127.0.0.1:<port>", as registered.
  const std::string& address() const { return address_; }
  /// The per-wait cap in milliseconds.
  std::int32_t timeout_ms() const { return timeout_ms_; }

 private:
  using Clock = std::chrono::steady_clock;
  /// One accepted connection.
  struct Incoming {
    util::Socket conn;
    /// Of the frame (from the accept), then of the sender's close (from the listener's end).
    Clock::time_point deadline;
    /// When bytes last arrived or the frame became whole.
    Clock::time_point quiet_since;
    FrameAssembler frame;
    std::optional<std::string> payload;  ///< the whole frame, once checked
    bool ended_ours = false;             ///< the listener ended its side
    Clock::time_point ended_at{};
    bool sender_done = false;  ///< the sender ended its side in order
    bool gone = false;         ///< dropped: reset or taken out
  };

  PerchListener() = default;
  /// One readiness wait of `wait_ms` over the connections and, with
  /// `take_new`, the socket, whose waiting connections are all taken; then
  /// reads what has arrived. False when nothing happened.
  bool pump(int wait_ms, bool take_new);
  /// Reads what has arrived on `in`; true when anything did.
  bool step(Incoming& in, Clock::time_point now);
  /// Calls time on connections past their deadline.
  void expire(Clock::time_point now);
  /// Takes out the oldest frame whose sender let go of it.
  std::optional<Delivery> take_ready();
  /// Ends the listener's side for the oldest waiting frame, unless another
  /// such end still waits for its sender's close.
  void end_side_for_next(Clock::time_point now);
  /// Keeps or refuses what `divert_waiting` and `release` find; counts kept frames.
  std::size_t settle(const FrameKeeper& keep, Clock::time_point now);
  /// Milliseconds to the next deadline or turn of a connection.
  std::int64_t ms_to_next(Clock::time_point now) const;
  void drop_gone();

  std::string id_;
  std::filesystem::path registry_root_;
  std::filesystem::path record_path_;
  std::string address_;
  std::int32_t timeout_ms_ = 500;
  util::Socket socket_;
  bool disarmed_ = false;
  std::vector<Incoming> incoming_;
  std::deque<util::IoError> faults_;
};

/// The whole milliseconds of `timeout` as a per-wait cap, clamped into the
/// signed 32-bit range.
std::int32_t accept_timeout_ms(std::chrono::milliseconds timeout);

/// Rewrites the perch record at `record_path` in place with `pid` "BUSY",
/// every other field kept. Does nothing when the file is missing, unreadable
/// or does not parse; write errors are ignored.
void mark_busy(const std::filesystem::path& record_path);

}  // namespace vurn::common
