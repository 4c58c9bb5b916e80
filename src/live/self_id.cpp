#include "live/self_id.h"

#include "store/env_names.h"
#include "store/id_validate.h"
#include "store/psyche_id.h"
#include "store/session_lookup.h"
#include "util/env.h"

namespace vurn::live {

Result<std::string> checked_agent_id(std::string_view id) {
  if (auto ok = common::validate_agent_id(id); !ok)
    return std::unexpected(bad_agent_id(ok.error()));
  // An id Windows cannot hold as a file name (a device name such as NUL or
  // COM1) names no perch: refused as the messaging commands refuse it.
  if (auto named = check_perch_id(id); !named) return std::unexpected(named.error());
  return std::string(id);
}

Result<std::string> checked_self_id(std::string_view id) {
  auto self = checked_agent_id(id);
  if (!self) return self;
  // The Psyche perch is a perch id, not an agent id: the 64-byte cap is
  // not its own.
  if (auto named = check_perch_id(common::psyche_id_of(*self)); !named)
    return std::unexpected(named.error());
  return self;
}

Result<std::string> resolve_self_id(const std::optional<std::string>& given) {
  if (given) return checked_agent_id(*given);
  std::optional<std::string> own;
  if (const auto sid = util::env_nonempty(common::SESSION_ID_ENV)) {
    own = common::find_perch_by_session(*sid);
  } else {
    own = common::find_perch_by_parent_pid();
  }
  if (!own) return std::unexpected(no_own_perch());
  return *own;
}

}  // namespace vurn::live
