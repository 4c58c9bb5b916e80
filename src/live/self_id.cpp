#include "live/self_id.h"

#include "common/id_validate.h"
#include "common/session_lookup.h"
#include "util/env.h"

namespace vurn::live {

std::expected<std::string, std::string> checked_agent_id(std::string_view id) {
  if (auto ok = common::validate_agent_id(id); !ok) return std::unexpected(ok.error().display());
  return std::string(id);
}

std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given) {
  if (given) return checked_agent_id(*given);
  std::optional<std::string> own;
  if (const auto sid = util::env_nonempty("VURN_SESSION_ID")) {
    own = common::find_perch_by_session(*sid);
  } else {
    own = common::find_perch_by_parent_pid();
  }
  if (!own) return std::unexpected(std::string("no perch belongs to this session (pass SELF_ID)"));
  return *own;
}

std::string psyche_id_of(std::string_view self_id) { return std::string(self_id) + "-psyche"; }

}  // namespace vurn::live
