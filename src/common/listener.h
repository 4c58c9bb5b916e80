#pragma once
/// A perch's listener: a loopback TCP socket registered under the perch id in
/// the registry, which takes one connection and one frame per wait. Releasing
/// it removes the registry row and marks the perch record "BUSY".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  /// Releases: unless disarmed, removes the registry row and marks the record
  /// "BUSY" (failures ignored); then closes the socket. A moved-from listener
  /// releases nothing.
  ~PerchListener();

  /// One readiness wait of at most the per-wait cap and at most until
  /// `deadline`, then at most one accepted connection with one frame read from
  /// it. Nothing when no connection came (or the accept failed); otherwise the
  /// payload text or the read error. A peer that stops sending for the frame
  /// stall limit (a few seconds) ends the read with a `timed_out` error.
  std::optional<std::expected<std::string, util::IoError>> blocking_until(
      std::chrono::steady_clock::time_point deadline);

  /// A disarmed listener's release leaves the registry row and the record alone.
  void set_disarmed(bool disarmed) { disarmed_ = disarmed; }
  bool disarmed() const { return disarmed_; }

  const std::string& id() const { return id_; }
  /// "127.0.0.1:<port>", as registered.
  const std::string& address() const { return address_; }
  /// The per-wait cap in milliseconds.
  std::int32_t timeout_ms() const { return timeout_ms_; }

 private:
  PerchListener() = default;
  void release();
  /// Accepts one waiting connection and reads one frame from it.
  std::optional<std::expected<std::string, util::IoError>> accept_one();

  std::string id_;
  std::filesystem::path registry_root_;
  std::filesystem::path record_path_;
  std::string address_;
  std::int32_t timeout_ms_ = 500;
  util::Socket socket_;
  bool disarmed_ = false;
};

/// The whole milliseconds of `timeout` as a per-wait cap, clamped into the
/// signed 32-bit range.
std::int32_t accept_timeout_ms(std::chrono::milliseconds timeout);

/// Rewrites the perch record at `record_path` in place with `pid` "BUSY",
/// every other field kept. Does nothing when the file is missing, unreadable
/// or does not parse; write errors are ignored.
void mark_busy(const std::filesystem::path& record_path);

}  // namespace vurn::common
