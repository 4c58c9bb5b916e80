/*
 * Builds what a hand-off passes to the successor and reads it back: the record with the launch
 * time as epoch seconds, the argument vector, the environment flag and the pid text. rehydrate
 * rejects a record whose session id lacks the UUID shape.
 */
#include "live/wrapper/wrapper_handoff.h"

#include <algorithm>

#include "live/wrapper/uuid_shape.h"
#include "store/handoff.h"
#include "util/env.h"

namespace vurn::live::wrapper {

common::WrapperHandoffState handoff_record(std::string_view session_uuid, std::uint32_t gen,
                                           Instant last_fresh_launch) {
  return {std::string(session_uuid), gen, instant_to_epoch(last_fresh_launch)};
}

std::optional<Rehydrated> rehydrate(const common::WrapperHandoffState& record) {
  // The id goes into the coding agent's argument vector, so it is checked here before any use.
  if (!is_uuid_shape(record.session_uuid)) return std::nullopt;
  return Rehydrated{record.session_uuid, record.gen,
                    epoch_to_instant(record.last_fresh_launch_epoch)};
}

std::vector<std::string> wrapper_argv(std::string_view self_id, std::uint64_t period,
                                      std::uint32_t gen, std::string_view session_name) {
  return {"_psyche-wrapper", std::string(self_id), std::to_string(period), std::to_string(gen),
          std::string(session_name)};
}

util::EnvList successor_environment(util::EnvList env) {
  // Every existing spelling of the name is erased first, so exactly one entry with the value "1"
  // remains.
  std::erase_if(env, [](const auto& entry) {
    return util::env_key_eq(entry.first, common::WRAPPER_HANDOFF_ENV);
  });
  env.emplace_back(common::WRAPPER_HANDOFF_ENV, "1");
  return env;
}

std::string wrapper_pid_text(std::uint32_t pid) { return std::to_string(pid); }

}  // namespace vurn::live::wrapper
