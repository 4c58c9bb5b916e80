#pragma once
/// What a Psyche wrapper is given (its command line, the platform's stop
/// request and the time limits) and what all its parts share: whose wrapper
/// it is, its log, and whether a stop was asked for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/watched_child.h"
#include "live/wrapper/wrapper_log.h"

namespace vurn::live::wrapper {

/// How long the orphan path gives the Self to come back.
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};
/// How long a sign-off waits for the Self's perch to leave service before it
/// counts as a sign-off of a Self that is still there.
inline constexpr std::chrono::seconds SIGNOFF_SETTLE{5};
/// The pause after a message's first failed turn; each further one waits
/// four times longer.
inline constexpr std::chrono::seconds RETRY_DELAY{5};
/// The pause after the first failed fresh start (each further one triples it).
inline constexpr std::chrono::seconds SESSION_RETRY_DELAY{10};
/// How long a hand-off waits for its successor to take the perch (it reads
/// and deletes the record), and how long the successor must then stay alive.
inline constexpr std::chrono::seconds HANDOFF_CONFIRM_LIMIT{30};
inline constexpr std::chrono::seconds HANDOFF_SETTLE{1};
/// A successor that failed is tried again after this, or sooner when its
/// executable changes.
inline constexpr std::chrono::seconds HANDOFF_RETRY_AFTER{600};
/// How often a running turn is reported in the log.
inline constexpr std::chrono::seconds TURN_REPORT_EVERY{60};

/// What the command line and the platform give a wrapper.
struct WrapperConfig {
  std::string self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  /// The program's own executable, used for every child the wrapper starts.
  std::filesystem::path exe;
  /// The debug log; empty: `wrapper.log` in the Psyche perch's directory.
  std::filesystem::path log_path{};
  std::chrono::milliseconds turn_timeout = PSYCHE_TURN_TIMEOUT;
  std::chrono::milliseconds orphan_grace = ORPHAN_GRACE;
  std::chrono::milliseconds signoff_settle = SIGNOFF_SETTLE;
  std::chrono::milliseconds retry_delay = RETRY_DELAY;
  std::chrono::milliseconds session_retry_delay = SESSION_RETRY_DELAY;
  std::chrono::milliseconds handoff_confirm_limit = HANDOFF_CONFIRM_LIMIT;
  std::chrono::milliseconds handoff_settle = HANDOFF_SETTLE;
  std::chrono::milliseconds handoff_retry_after = HANDOFF_RETRY_AFTER;
  std::chrono::milliseconds turn_report_every = TURN_REPORT_EVERY;
  /// Whether a stop was asked for (SIGTERM, SIGINT, SIGHUP, SIGQUIT); none: never.
  std::function<bool()> stop_requested{};
};

/// The shared part of one wrapper; it outlives every part that holds it.
class WrapperContext {
 public:
  /// The log goes to `config.log_path`, else to the Psyche perch's
  /// `wrapper.log` (nowhere when the data home cannot be had).
  explicit WrapperContext(WrapperConfig config);

  const WrapperConfig& config() const { return config_; }
  const std::string& self_id() const { return config_.self_id; }
  const std::string& psyche_id() const { return psyche_id_; }
  void log(std::string_view line) const { log_.line(line); }

  bool stop_asked() const;
  /// Sleeps for `d`; false when a stop request came first.
  bool pause(std::chrono::milliseconds d) const;
  /// A watch that ends a child when a stop is asked for.
  ChildWatch stop_watch() const;
  /// Whether the Psyche perch's `ready` file is there.
  bool psyche_ready() const;

 private:
  WrapperConfig config_;
  std::string psyche_id_;
  WrapperLog log_;
};

}  // namespace vurn::live::wrapper
