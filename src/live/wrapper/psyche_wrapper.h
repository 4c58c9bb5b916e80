#pragma once
/// The Psyche wrapper: the long-running loop behind `_psyche-wrapper` that
/// keeps a Self's Psyche session alive. Each iteration runs one inner `poll`
/// of the Psyche perch, feeds what it printed to the Psyche by resuming its
/// coding-agent session, and delivers the markers of the answer; around that
/// it watches for an orphaned Self, the echo-commune cadence, a newer
/// installed version, the sign-off and the control message. The session is
/// `PsycheSession`'s, the message being worked on `HeldMessage`'s, the move
/// to a newer version `SuccessorHandoff`'s and the echo-commune runs
/// `EchoCommuneStarter`'s.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/echo_starter.h"
#include "live/wrapper/held_message.h"
#include "live/wrapper/psyche_session.h"
#include "live/wrapper/successor_handoff.h"
#include "live/wrapper/wrapper_context.h"

namespace vurn::live::wrapper {

/// Inner polls in a row with empty output after which the loop ends.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;

/// How `run` ended.
enum class WrapperEnd {
  stopped,      ///< the loop ended and the clean-up ran
  handed_off,   ///< a successor took over; nothing was torn down
  interrupted,  ///< a stop request ended it; the message of the turn waits in the spool
};

/// The wrapper of one Self's Psyche, from its start to its end.
class PsycheWrapper final {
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
  enum class Step { next, stop, handed_off, interrupted };
  /// What a step of an iteration gives: nothing to go on with the next step,
  /// else how the iteration ends.
  using Outcome = std::optional<Step>;
  /// What one iteration works on.
  struct Work {
    std::string text;
    bool pulse = false;
    std::chrono::steady_clock::time_point started{};
  };
  enum class Signoff { not_one, done, interrupted };

  Step iteration_step();
  // The steps of an iteration, in their order.
  Outcome begin_iteration(Work& work);
  Outcome orphan_check(Work& work);
  Outcome echo_cadence(Work& work);
  Outcome handoff_check(Work& work);
  Outcome ready_test(Work& work);
  Outcome daily_refresh(Work& work);
  /// The text of this iteration: a carried message, else the inner poll's.
  Outcome take_text(Work& work);
  Outcome sign_off(Work& work);
  Outcome control_message(Work& work);
  Outcome psyche_turn(Work& work);
  Outcome ready_after_turn(Work& work);

  Outcome poll_step(Work& work);
  Outcome empty_output(const std::string& text);
  std::optional<PollOutput> poll_psyche();
  void drain_stale_init_signoffs();
  Signoff final_session(const std::string& text);
  /// The end of the loop: a message held in memory only goes into the
  /// spool, the Psyche perch out of service and the pid file away.
  void cleanup();
  /// The end after a stop request: a message held in memory only goes into
  /// the spool and the pid file goes, nothing else.
  void finish_interrupted(std::string_view what);
  Step interrupt(std::string_view what);
  /// Removes the wrapper pid file when it names this process.
  bool remove_own_pid_file() const;
  void log(std::string_view line) const { context_.log(line); }

  WrapperContext context_;
  /// Whether the turn running now holds a spool row, for its progress lines.
  bool holding_ = false;
  PsycheSession session_;
  HeldMessage held_;
  SuccessorHandoff handoff_;
  EchoCommuneStarter echo_;
  std::uint32_t iteration_ = 0;
  std::uint32_t consecutive_empty_ = 0;
  /// A hand-off record was found but its session id was malformed.
  bool record_refused_ = false;
  /// UNIX seconds before which a waiting sign-off is stale.
  std::int64_t signoff_cutoff_epoch_ = 0;
};

/// The whole `_psyche-wrapper` run over `config`; also what the handler
/// returns as exit status (0 after a hand-off and after an ordinary end).
WrapperEnd run_psyche_wrapper(WrapperConfig config);

}  // namespace vurn::live::wrapper
