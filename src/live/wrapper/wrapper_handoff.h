#pragma once
/// What an outgoing Psyche wrapper hands its successor besides the process
/// start itself: the record, the argument vector, the environment and the
/// pid-file text, and what the successor takes back out of the record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/handoff_clock.h"
#include "store/wrapper_state.h"
#include "util/spawn.h"

namespace vurn::live::wrapper {

/// The record for the successor; the last fresh start goes as UNIX seconds.
common::WrapperHandoffState handoff_record(std::string_view session_uuid, std::uint32_t gen,
                                           Instant last_fresh_launch);

/// What a successor continues with after reading a record.
struct Rehydrated {
  std::string session_uuid;
  std::uint32_t gen = 0;
  Instant last_fresh_launch;
};
/// Nothing when the record's session id is not of the 8-4-4-4-12 shape: it
/// would go into the coding agent's argument vector, so such a record counts
/// as malformed and the successor starts a fresh session.
std::optional<Rehydrated> rehydrate(const common::WrapperHandoffState& record);

/// "_psyche-wrapper", the Self id, the period and the generation in decimal,
/// the session name. The period is the configured one, never a short pulse.
std::vector<std::string> wrapper_argv(std::string_view self_id, std::uint64_t period,
                                      std::uint32_t gen, std::string_view session_name);

/// `env` less every entry named like `VORQ_WRAPPER_HANDOFF` (by the
/// platform's name comparison), plus that name set to "1".
util::EnvList successor_environment(util::EnvList env);

/// The wrapper pid file's content: the pid in decimal, no line break.
std::string wrapper_pid_text(std::uint32_t pid);

}  // namespace vurn::live::wrapper
