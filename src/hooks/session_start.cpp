#include "hooks/session_start.h"

#include <cstdio>
#include <exception>

#include "hooks/hook_input.h"
#include "hooks/session_resume.h"
#include "hooks/version_switch.h"
#include "live/wrapper/fire_echo_commune.h"
#include "live/wrapper/uuid_shape.h"
#include "msg/delivery.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/session_lookup.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/slashes.h"
#include "util/utf8.h"

namespace vurn::hooks {
namespace {

constexpr const char* kEnvFileVariable = "CLAUDE_ENV_FILE";

/// Runs one step of the hook; whatever it throws stays inside it, so the
/// steps after it still run.
template <class Step>
auto contained(Step&& step, decltype(step()) fallback) noexcept -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return fallback;
  }
}

template <class Step>
void contained(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
    // A failed step is skipped.
  }
}

/// Appends `lines` to the session's environment file, on a line of their
/// own even when the file's last line has no line feed; false when no file
/// is named or it does not open or take them. The file is Claude Code's: a
/// link there is followed.
bool append_to_env_file(std::string_view lines) {
  const auto name = util::env_nonempty(kEnvFileVariable);
  if (!name) return false;
  return util::append_lines(util::u8path(*name), lines, util::Links::follow).has_value();
}

std::optional<std::string> session_id_of(std::string_view input) {
  if (input.empty()) return std::nullopt;
  auto parsed = parse_session_input(input);
  if (!parsed) return std::nullopt;
  return std::move(parsed->session_id);
}

/// The first self perch whose record names `session_id`. Unlike
/// `find_perch_by_session` it never falls back to the process tree, so it
/// never rewrites a record's session id.
std::optional<std::string> perch_recording_session(
    std::string_view session_id, const std::optional<std::vector<common::PerchEntry>>& perches) {
  if (!perches) return std::nullopt;
  for (const auto& [id, info] : *perches) {
    if (info.session_id == session_id) return id;
  }
  return std::nullopt;
}

/// The record of perch `id` (its directory `vurnery/<id>`) as the listing
/// read it.
std::optional<common::InfoJson> record_of(const common::PerchListing& perches,
                                          std::string_view id) {
  if (!common::is_perch_id_component(id)) return std::nullopt;
  const std::filesystem::path name = util::u8path(id);
  for (const common::ListedPerch& p : perches.perches) {
    if (p.dir.filename() == name) return p.info;
  }
  return std::nullopt;
}

bool perch_is_live(const common::PerchListing& perches, std::string_view id) {
  const auto info = record_of(perches, id);
  return info && info->state == common::PerchState::Live;
}

}  // namespace

bool is_claude_uuid_shape(std::string_view text) { return live::wrapper::is_uuid_shape(text); }

std::string shell_double_quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

bool write_env_vars() {
  const auto exe = util::current_exe();
  if (exe.empty()) return false;
  const std::string path = util::to_forward_slashes(exe);
  return append_to_env_file("export VURN=\"" + path + "\"\nexport LIVE=\"" + path + " live\"\n");
}

void write_session_id(std::string_view input) {
  const auto sid = session_id_of(input);
  if (!sid) return;
  (void)append_to_env_file("export VURN_SESSION_ID=\"" + shell_double_quote_escaped(*sid) + "\"\n");
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
  return snapshot_prior_session_id(input, common::list_perches());
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input,
                                                     const common::PerchListing& perches) {
  if (!session_id_of(input)) return std::nullopt;
  // Not the lookup by session id: its fallback would write the new id into
  // the very record this reads.
  const auto perch = common::find_perch_by_parent_pid(perches.self_perches());
  if (!perch) return std::nullopt;
  const auto info = record_of(perches, *perch);
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

void refresh_info_json_session_id(std::string_view input) {
  auto perches = common::list_perches();
  refresh_info_json_session_id(input, perches);
}

void refresh_info_json_session_id(std::string_view input, common::PerchListing& perches) {
  const auto sid = session_id_of(input);
  if (!sid) return;
  // The lookup by session id, falling back to the process tree, over the
  // listing; the record is written once, below, whichever rule found it.
  const auto self = perches.self_perches();
  auto perch = perch_recording_session(*sid, self);
  if (!perch) perch = common::find_perch_by_parent_pid(self);
  if (!perch) return;
  // The session's Claude Code process is recorded too: a resumed session
  // runs in a new one, and the lookups by process (session resume, `send`'s
  // own sender, the prior session id after a /clear) must find the perch.
  common::patch_session_owner(*perch, *sid, util::get_parent_pid());
  common::remember_session_perch(*sid, *perch);
  perches.reread(*perch);
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
  return resolve_agent_id_for_reorientation(common::list_perches());
}

std::optional<std::string> resolve_agent_id_for_reorientation(const common::PerchListing& perches) {
  const auto self = perches.self_perches();
  if (const auto sid = util::env_nonempty("VURN_SESSION_ID")) {
    if (auto perch = perch_recording_session(*sid, self)) return perch;
  }
  return common::find_perch_by_parent_pid(self);
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior,
                                                        std::string_view source_token) {
  if (!is_claude_uuid_shape(prior)) return std::nullopt;
  std::string body(live::wrapper::FIRE_ECHO_COMMUNE_NOW_PREFIX);
  body += prior;
  body += " forward_to_self=true source=";
  body += source_token;
  return body;
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior,
                                std::string_view source_token) {
  const auto body = build_fire_echo_commune_body(prior, source_token);
  if (!body) {
    (void)util::write_line(stderr, "[FIRE-EC] malformed prior_session, skipping");
    return;
  }
  // The Psyche wrapper acts on it in its own time; a delivery that fails
  // costs the brief, never the session.
  contained([&] { (void)deliver_body(common::psyche_id_of(self_id), self_id, *body); });
}

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior) {
  return inject_reorientation_if_needed(input, prior, common::list_perches());
}

bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior,
                                    const common::PerchListing& perches) {
  if (input.empty()) return false;
  const auto parsed = parse_source_input(input);
  if (!parsed || parsed->agent_type) return false;
  if (util::env_present("CLAUDE_CODE_TEAM_NAME")) return false;
  std::string_view token;
  if (parsed->source == "clear") {
    token = "clear";
  } else if (parsed->source == "compact") {
    token = "compact";
  } else {
    return false;
  }
  const auto perch = resolve_agent_id_for_reorientation(perches);
  if (!perch) return false;
  const bool is_live = contained([&] { return perch_is_live(perches, *perch); }, false);
  // The re-orientation is out before the Psyche hears of the brief.
  contained([&] { inject_reorientation(*perch, is_live); });
  if (is_live && prior) dispatch_fire_echo_commune(*perch, *prior, token);
  return true;
}

void run_session_start(const std::function<std::string()>& read_input) {
  contained([] { (void)write_env_vars(); });
  std::string input = contained([&] { return read_input(); }, std::string());
  if (!util::valid_utf8(input)) input.clear();
  contained([&] { write_session_id(input); });
  common::PerchListing perches =
      contained([] { return common::list_perches(); }, common::PerchListing{});
  // Read before the refresh below overwrites it.
  const std::optional<std::string> prior = contained(
      [&] { return snapshot_prior_session_id(input, perches); }, std::optional<std::string>());
  contained([&] { refresh_info_json_session_id(input, perches); });
  contained([] { version_trampoline(); });
  contained([] { sync_settings_json(); });
  if (contained([&] { return inject_reorientation_if_needed(input, prior, perches); }, false)) {
    return;
  }
  contained([&] { run_with_input(input, perches); });
}

}  // namespace vurn::hooks
