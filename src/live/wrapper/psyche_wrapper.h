#pragma once
/// The Psyche wrapper: the long-running loop behind `_psyche-wrapper` that
/// keeps a Self's Psyche session alive. Each iteration runs one inner `poll`
/// of the Psyche perch, feeds what it printed to the Psyche by resuming its
/// coding-agent session, and delivers the markers of the answer; around that
/// it watches for an orphaned Self, the echo-commune cadence, a newer
/// installed version, the sign-off and the control message.
///
/// A message is the wrapper's until a turn answers it: from the moment the
/// inner poll hands it over it waits again in the Psyche's spool (not marked
/// delivered), so a failed turn, a stop request or a wrapper that dies
/// leaves it for a later iteration or the next wrapper. It is marked
/// delivered once a turn answered it, or given up after
/// `MAX_FAILED_TURNS` failed turns with a notice to the Self.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "live/coding_agent.h"
#include "live/wrapper/echo_control.h"
#include "live/wrapper/handoff_clock.h"
#include "live/wrapper/psyche_turn.h"
#include "live/wrapper/wrapper_log.h"

namespace vurn::live::wrapper {

/// Inner polls in a row with empty output after which the loop ends.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
/// A Psyche session older than this is started fresh.
inline constexpr std::chrono::seconds DAILY_REFRESH{86400};
/// How long the orphan path gives the Self to come back.
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};
/// How long a sign-off waits for the Self's perch to leave service before it
/// counts as a sign-off of a Self that is still there.
inline constexpr std::chrono::seconds SIGNOFF_SETTLE{5};
/// The coding agent a Psyche starts with, and the launcher that takes over
/// after a successful second-stage recovery.
inline constexpr std::string_view DEFAULT_CLI_BINARY = CODING_AGENT;
inline constexpr std::string_view RECOVERY_CLI_BINARY = RECOVERY_AGENT;
/// Failed turns (each with its recovery) after which a message is given up.
inline constexpr std::uint32_t MAX_FAILED_TURNS = 3;
/// The pause after a message's first failed turn; each further one waits
/// four times longer.
inline constexpr std::chrono::seconds RETRY_DELAY{5};
/// Fresh starts a wrapper tries before it gives up a Psyche it cannot start,
/// and the pause after the first failed one (each further one triples it).
inline constexpr std::uint32_t SESSION_START_ATTEMPTS = 3;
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

/// How `run` ended.
enum class WrapperEnd {
  stopped,      ///< the loop ended and the clean-up ran
  handed_off,   ///< a successor took over; nothing was torn down
  interrupted,  ///< a stop request ended it; the message of the turn waits in the spool
};

/// The wrapper of one Self's Psyche, from its start to its end.
class PsycheWrapper final : private FireDispatcher {
 public:
  /// Takes the hand-off record of the Psyche perch when there is one (it is
  /// deleted either way): the session, generation and last fresh start then
  /// come from it and the cold start is skipped.
  explicit PsycheWrapper(WrapperConfig config);

  /// The whole life of the wrapper.
  WrapperEnd run();

 private:
  struct PollOutput {
    std::int32_t exit_code = 0;
    std::string out;
    bool stopped = false;
  };
  /// The spool row that keeps the text being worked on.
  struct Held {
    std::optional<std::int64_t> row;
  };
  /// A newer executable that failed to take over.
  struct Refusal {
    std::filesystem::path target;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    std::chrono::steady_clock::time_point until{};
  };
  enum class Step { next, stop, handed_off, interrupted };
  enum class Turn { answered, unanswered, interrupted };
  enum class Signoff { not_one, done, interrupted };

  Step iteration_step();
  bool check_orphan();
  void fire_echo_commune_if_due();
  void fire_echo_commune_inner(std::string_view session_id, bool force, bool forward_to_self);
  void fire_echo_commune_force(std::string_view prior_session, bool forward_to_self,
                               std::string_view source);
  /// True when the successor took over; the caller then ends the process.
  bool perform_wrapper_handoff(const std::filesystem::path& target);
  bool successor_took_over(std::uint32_t pid, bool record_written);
  bool refused(const std::filesystem::path& target);
  void refuse(const std::filesystem::path& target);
  std::optional<PollOutput> poll_psyche();
  bool init_session(std::string_view binary);
  /// The cold start, tried `SESSION_START_ATTEMPTS` times.
  bool start_first_session();
  void drain_stale_init_signoffs();
  Signoff final_session(const std::string& text);
  /// One Psyche turn and, when it got no answer, the recovery stages.
  Turn answer_turn(const std::string& text, std::optional<std::string>& answer);
  std::optional<std::string> resume_session_checked(const std::string& text,
                                                    std::string_view binary, bool& stopped);
  std::optional<std::string> handle_pulse_trigger_recovery(const std::string& text, bool& stopped);
  void deliver_markers(const std::string& received, const std::string& answer);
  /// The received text back into the Psyche's spool until it is done with.
  Held hold(const std::string& text);
  void release(Held& held);
  /// After a failed turn: counts it, gives the message up at the bound.
  void turn_failed(const std::string& text, Held& held);
  void cleanup();
  /// The end after a stop request: the pid file goes, nothing else.
  void finish_interrupted(std::string_view what);
  void log(std::string_view line) const { log_.line(line); }
  bool psyche_ready() const;
  bool stop_asked() const;
  /// Sleeps for `d`; false when a stop request came first.
  bool pause(std::chrono::milliseconds d) const;
  util::EnvList agent_environment() const;
  ChildWatch watch(std::string_view what) const;

  // FireDispatcher
  void dispatch_force(std::string_view prior_session, bool forward_to_self,
                      std::string_view source) override;
  void log_line(std::string_view line) override { log(line); }

  WrapperConfig config_;
  std::string self_id_;
  std::string psyche_id_;
  std::string session_uuid_;
  std::uint64_t period_ = 0;
  std::uint32_t gen_ = 0;
  std::string session_name_;
  std::uint32_t iteration_ = 0;
  WrapperLog log_;
  std::filesystem::path exe_;
  std::string save_command_;
  std::string tool_rule_;
  std::string cli_binary_{DEFAULT_CLI_BINARY};
  Instant last_fresh_launch_;
  std::optional<std::uint64_t> next_pulse_override_;
  bool hydrated_from_handoff_ = false;
  /// A hand-off record was found but its session id was malformed.
  bool record_refused_ = false;
  /// Fresh session starts so far; every one after the first bumps `gen_`.
  std::uint32_t fresh_starts_ = 0;
  std::uint32_t consecutive_empty_ = 0;
  /// Time spent in coding-agent children so far.
  std::chrono::milliseconds child_time_{0};
  bool last_echo_start_ok_ = false;
  /// UNIX seconds before which a waiting sign-off is stale.
  std::int64_t signoff_cutoff_epoch_ = 0;
  /// Failed turns so far, by received text.
  std::map<std::string, std::uint32_t> failed_turns_;
  /// A text whose turn failed while the spool could not keep it: fed again
  /// before the next poll.
  std::optional<std::string> carried_;
  /// Whether the turn running now holds a spool row, for its progress lines.
  bool holding_ = false;
  std::optional<Refusal> refusal_;
};

/// The whole `_psyche-wrapper` run over `config`; also what the handler
/// returns as exit status (0 after a hand-off and after an ordinary end).
WrapperEnd run_psyche_wrapper(WrapperConfig config);

}  // namespace vurn::live::wrapper
