#pragma once
/// A perch's listener: a loopback TCP socket registered under the perch id in
/// the registry, which hands out one received frame per call. Releasing it
/// removes the registry row, keeps every frame still on its way in the
/// perch's spool, and marks the perch record "BUSY".
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "util/io_error.h"
#include "util/net.h"

namespace vurn::common {

class PerchListener {
 public:
  /// Binds 127.0.0.1 on a port the system picks and registers it under `id`
  /// in the registry of the vurnery directory. `accept_timeout` caps each
  /// readiness wait of `blocking_until`. Errors: "Failed to bind TCP
  /// listener: {}", "Failed to get local address: {}", "Failed to register
  /// address: {}", and "Invalid perch id: {}" for an id that cannot name a
  /// perch directory (checked before any path is built).
  static std::expected<PerchListener, std::string> make(std::string_view id,
                                                        std::chrono::milliseconds accept_timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  /// Releases (see `release`). A moved-from listener releases nothing.
  ~PerchListener();

  /// Waits at most the per-wait cap and at most until `deadline` for a frame:
  /// nothing when none was completed in that time; otherwise the payload
  /// text, or the read error of a connection that failed (a frame too large
  /// or not UTF-8, a peer that closed early, or one whose frame did not
  /// arrive within FRAME_READ_LIMIT of its accept). Connections are read
  /// side by side, so a slow peer holds up nobody else; a frame that is
  /// still arriving when the call ends is read on by the next call. Without
  /// connections in progress the call makes exactly one readiness wait.
  std::optional<std::expected<std::string, util::IoError>> blocking_until(
      std::chrono::steady_clock::time_point deadline);

  /// Takes the connections waiting on the socket and reads what has arrived,
  /// without waiting. A caller busy elsewhere for a while (a long spool
  /// drain) calls it now and then, so the system's queue of connections not
  /// yet taken never overflows: a sender whose connection was dropped there
  /// may already have been told its frame was delivered.
  void take_waiting() {
    if (socket_.valid()) (void)pump(0, true);
  }

  /// Ends the listener's service now: unless disarmed, removes the registry
  /// row first, so no new sender finds it; then takes every connection that
  /// already waits and stores each frame received but not handed out, and
  /// each one still arriving (given the rest of its FRAME_READ_LIMIT), in the
  /// perch's spool with its sender; unless disarmed, marks the record
  /// "BUSY"; closes the socket. Frames that cannot be read are dropped, and
  /// every failure is ignored. Returns how many frames were spooled. Does
  /// nothing the second time.
  std::size_t release();

  /// A disarmed listener's release leaves the registry row and the record alone.
  void set_disarmed(bool disarmed) { disarmed_ = disarmed; }
  bool disarmed() const { return disarmed_; }

  const std::string& id() const { return id_; }
  /// "127.0.0.1:<port>", as registered.
  const std::string& address() const { return address_; }
  /// The per-wait cap in milliseconds.
  std::int32_t timeout_ms() const { return timeout_ms_; }

 private:
  using Received = std::expected<std::string, util::IoError>;
  /// One accepted connection whose frame is still arriving.
  struct Incoming {
    util::Socket conn;
    std::chrono::steady_clock::time_point deadline;
    FrameAssembler frame;
  };

  struct ReadStep {
    bool finished = false;   ///< the frame or the connection's error is in `done_`
    bool got_bytes = false;  ///< some bytes arrived
  };

  PerchListener() = default;
  /// One readiness wait of `wait_ms` over the connections in progress and,
  /// with `take_new`, the socket, whose waiting connections are all taken;
  /// then reads what has arrived. Finished frames and failures go to
  /// `done_`. False when nothing happened.
  bool pump(int wait_ms, bool take_new);
  /// Reads what has arrived on `in`.
  ReadStep read_into(Incoming& in);
  /// Moves connections past their deadline to `done_` as time-outs.
  void expire(std::chrono::steady_clock::time_point now);
  /// Milliseconds to the earliest deadline of a connection in progress.
  std::int64_t ms_to_earliest(std::chrono::steady_clock::time_point now) const;

  std::string id_;
  std::filesystem::path registry_root_;
  std::filesystem::path record_path_;
  std::string address_;
  std::int32_t timeout_ms_ = 500;
  util::Socket socket_;
  bool disarmed_ = false;
  std::vector<Incoming> incoming_;
  std::deque<Received> done_;
};

/// The whole milliseconds of `timeout` as a per-wait cap, clamped into the
/// signed 32-bit range.
std::int32_t accept_timeout_ms(std::chrono::milliseconds timeout);

/// Rewrites the perch record at `record_path` in place with `pid` "BUSY",
/// every other field kept. Does nothing when the file is missing, unreadable
/// or does not parse; write errors are ignored.
void mark_busy(const std::filesystem::path& record_path);

}  // namespace vurn::common
