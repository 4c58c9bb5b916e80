#include "hooks/idle_sentinel.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/env_names.h"
#include "store/psyche_id.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/json_depth.h"

namespace vurn::hooks {
namespace {

using json = nlohmann::ordered_json;

std::optional<std::string> text_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void write_more_done_sentinel(std::string_view self_id) {
  // The summariser is a Claude Code session of its own; its idle must not
  // count as the Self's.
  if (const auto guard = util::env_utf8(common::ECHO_COMMUNE_ENV); guard && !guard->empty()) return;
  if (!common::is_perch_id_component(self_id)) return;
  const auto dir = common::perch_dir(self_id);
  if (!dir) return;
  const auto record = common::read_info(*dir);
  if (!record || record->state != common::PerchState::Live || record->session_id.empty()) return;
  const std::string psyche = common::psyche_id_of(self_id);
  const auto ready = common::ready_file(psyche);
  if (!ready || !util::exists(*ready)) return;
  if (const auto sentinel = common::more_done_file(psyche)) (void)util::write_file(*sentinel, "");
}

void idle_hook(std::string_view input) {
  try {
    // Nothing to find without a vurnery directory, and nothing is created.
    if (!common::existing_vurnery_dir()) return;
    // Past the nesting limit the input is as unusable as one that does not parse.
    if (!util::json_depth_within(input)) return;
    const json j = json::parse(input, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (const auto kind = text_member(j, "notification_type"); kind && *kind != "idle_prompt")
      return;
    const auto sid = text_member(j, "session_id");
    const auto perch = sid && !sid->empty() ? common::find_perch_by_session(*sid)
                                            : common::find_perch_by_parent_pid();
    if (perch) write_more_done_sentinel(*perch);
  } catch (...) {
    // A hook never fails its session.
  }
}

}  // namespace vurn::hooks
