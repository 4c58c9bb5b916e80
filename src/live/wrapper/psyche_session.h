#pragma once
/// The Psyche's coding-agent session as the wrapper keeps it: the fresh
/// start (`init_session`, with its retries at the wrapper's start), the
/// session a hand-off record names, the resumed turn
/// (`resume_session_checked`) and the recovery when a pulse got no answer
/// (`handle_pulse_trigger_recovery`), which may move the Psyche to the
/// recovery launcher for good.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "live/coding_agent.h"
#include "live/wrapper/handoff_clock.h"
#include "live/wrapper/wrapper_context.h"
#include "store/wrapper_state.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {

/// The coding agent a Psyche starts with, and the launcher that takes over
/// after a successful second-stage recovery.
inline constexpr std::string_view DEFAULT_CLI_BINARY = CODING_AGENT;
inline constexpr std::string_view RECOVERY_CLI_BINARY = RECOVERY_AGENT;
/// Fresh starts a wrapper tries before it gives up a Psyche it cannot start.
inline constexpr std::uint32_t SESSION_START_ATTEMPTS = 3;
/// A Psyche session older than this is started fresh.
inline constexpr std::chrono::seconds DAILY_REFRESH{86400};

class PsycheSession {
 public:
  /// `holding` tells whether the turn running now keeps its message in the
  /// spool, so its progress lines do not count it among those waiting.
  PsycheSession(const WrapperContext& context, std::function<bool()> holding);

  /// Continues the session of a hand-off record; false (nothing taken) when
  /// its session id is not of the 8-4-4-4-12 shape.
  bool adopt(const common::WrapperHandoffState& record);
  bool hydrated_from_handoff() const { return hydrated_from_handoff_; }
  std::uint32_t gen() const { return gen_; }
  /// The record a successor continues this session from.
  common::WrapperHandoffState handoff_record() const;

  /// Starts the session fresh with `binary`; false when no session came of it.
  bool init_session(std::string_view binary);
  /// The cold start, tried `SESSION_START_ATTEMPTS` times; after the last
  /// failure the Self is told. False when there is no session.
  bool start_first_session();
  /// Starts the session fresh when it is older than `DAILY_REFRESH`.
  void refresh_if_old();

  enum class Turn { answered, unanswered, interrupted };
  /// One turn for `text` and, when `pulse` (the text is a pulse) and it got
  /// no answer, the recovery stages. A message without an answer gets no
  /// recovery: it is held for a later turn.
  Turn answer_turn(const std::string& text, bool pulse, std::optional<std::string>& answer);
  /// One resumed turn; nothing when it gave no answer (`stopped` set when a
  /// stop request ended it).
  std::optional<std::string> resume_session_checked(const std::string& text,
                                                    std::string_view binary, bool& stopped);
  std::optional<std::string> handle_pulse_trigger_recovery(const std::string& text, bool& stopped);

  /// Time spent in coding-agent children so far.
  std::chrono::milliseconds child_time() const { return child_time_; }

 private:
  util::EnvList agent_environment() const;
  ChildWatch watch(std::string_view what) const;
  /// Records a fresh start: the status file and a commit of the context.
  void record_fresh_start() const;

  const WrapperContext& context_;
  std::function<bool()> holding_;
  std::string save_command_;
  std::string tool_rule_;
  std::string session_uuid_;
  std::uint32_t gen_ = 0;
  std::string cli_binary_{DEFAULT_CLI_BINARY};
  Instant last_fresh_launch_;
  bool hydrated_from_handoff_ = false;
  /// Fresh session starts so far; every one after the first bumps `gen_`.
  std::uint32_t fresh_starts_ = 0;
  std::chrono::milliseconds child_time_{0};
};

}  // namespace vurn::live::wrapper
