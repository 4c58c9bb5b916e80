#include "live/derived_ids.h"

#include <fmt/format.h>

#include "live/spine.h"
#include "store/psyche_id.h"
#include "store/types.h"
#include "store/vurnery.h"

namespace vurn::live {
namespace {

using common::PerchState;

/// The role the record of perch `id` names; nothing without a readable one
/// (a perch with no record or a damaged one is taken over as it was before).
std::optional<PerchState> role_of(std::string_view id) {
  const auto dir = common::perch_dir(id);
  if (!dir) return std::nullopt;
  const auto info = common::read_info(*dir);
  if (!info) return std::nullopt;
  return info->state;
}

/// `id` less `suffix`, when it ends with it and has more before it.
std::optional<std::string> base_of(std::string_view id, std::string_view suffix) {
  if (id.size() <= suffix.size() || !id.ends_with(suffix)) return std::nullopt;
  return std::string(id.substr(0, id.size() - suffix.size()));
}

/// Why `id` is the derived perch of another agent that is there.
std::optional<std::string> derived_of_another(std::string_view id) {
  if (const auto self = common::self_id_of(id); self && role_of(*self) == PerchState::Live) {
    return fmt::format("{} is the Psyche perch of live agent {}", id, *self);
  }
  if (const auto spine = base_of(id, TOUCH_SUFFIX); spine && role_of(*spine) == PerchState::Spine) {
    return fmt::format("{} is the Touch perch of spine {}", id, *spine);
  }
  return std::nullopt;
}

/// Why the derived perch `perch` of `id`, which must be `wanted`, is not.
std::optional<std::string> held_by_another_role(std::string_view perch, PerchState wanted,
                                                std::string_view what, std::string_view id) {
  const auto role = role_of(perch);
  if (!role || *role == wanted) return std::nullopt;
  return fmt::format("its {} perch {} is a {} perch, not the {} of {}", what, perch,
                     common::perch_state_json(*role), what, id);
}

}  // namespace

std::optional<std::string> live_agent_id_conflict(std::string_view id) {
  if (auto taken = derived_of_another(id)) return taken;
  return held_by_another_role(common::psyche_id_of(id), PerchState::Psyche, "Psyche", id);
}

std::optional<std::string> spine_id_conflict(std::string_view id) {
  if (auto taken = derived_of_another(id)) return taken;
  return held_by_another_role(touch_id_of(id), PerchState::Touch, "Touch", id);
}

}  // namespace vurn::live
