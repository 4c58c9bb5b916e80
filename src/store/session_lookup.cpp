#include "store/session_lookup.h"

#include <nlohmann/json.hpp>

#include "store/perches.h"
#include "store/read_caps.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/process_tree.h"

namespace vurn::common {
namespace {

using json = nlohmann::ordered_json;

// The cache maps session ids to perch ids, oldest first. Several sessions
// start on one machine, so it keeps a few; it never grows past this.
constexpr size_t kCacheEntries = 32;

json read_cache() {
  const auto path = session_cache_path();
  if (!path) return json::object();
  auto text = util::read_file(*path, SESSION_CACHE_CAP);
  if (!text || !util::json_depth_within(*text)) return json::object();
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// A cached answer holds only while that perch is one `list_self_perches`
// yields under the same id (its directory carries that id, it is in service,
// its record parses and is no psyche, spine or touch perch) and its record
// still names the session.
std::optional<std::string> cached_perch(std::string_view session_id) {
  const json cache = read_cache();
  const auto it = cache.find(std::string(session_id));
  if (it == cache.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (!is_perch_id_component(id)) return std::nullopt;
  const auto dir = perch_dir(id);
  if (!dir) return std::nullopt;
  const auto info = self_perch_record(*dir);
  if (!info || !same_perch_id(info->vurn_id, id) || info->session_id != session_id) {
    return std::nullopt;
  }
  // The id as the listing spells it, which the record holds.
  return info->vurn_id;
}

void remember(std::string_view session_id, const std::string& perch_id) {
  json cache = read_cache();
  const std::string key(session_id);
  if (const auto it = cache.find(key); it != cache.end() && *it == perch_id) return;
  cache.erase(key);
  cache[key] = perch_id;
  while (cache.size() > kCacheEntries) cache.erase(cache.begin());
  // Only a cache: a failed or lost write costs the next lookup a listing.
  const auto path = session_cache_path();
  if (!path) return;
  (void)util::atomic_write_string(*path,
                                  cache.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::optional<std::string> find_perch_by_parent_pid() {
  const auto perches = list_self_perches();
  if (!perches || perches->empty()) return std::nullopt;
  const auto parent = util::get_parent_pid();
  if (!parent) return std::nullopt;
  for (const auto& [id, info] : *perches) {
    if (info.parent_pid == parent) return id;
  }
  return std::nullopt;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (auto id = cached_perch(session_id)) return id;
  if (const auto perches = list_self_perches()) {
    for (const auto& [id, info] : *perches) {
      if (info.session_id == session_id) {
        remember(session_id, id);
        return id;
      }
    }
  }
  if (auto id = find_perch_by_parent_pid()) {
    patch_session_id(*id, session_id);
    remember(session_id, *id);
    return id;
  }
  return std::nullopt;
}

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
  patch_session_owner(perch_id, session_id, std::nullopt);
}

void patch_session_owner(std::string_view perch_id, std::string_view session_id,
                         std::optional<std::uint32_t> claude_pid) {
  if (!is_perch_id_component(perch_id)) return;
  const auto dir = perch_dir(perch_id);
  if (!dir) return;
  auto info = read_info(*dir);
  if (!info) return;
  info->session_id = session_id;
  if (claude_pid) info->parent_pid = claude_pid;
  (void)write_info(*dir, *info);
}

void clear_session_cache() {
  const auto path = session_cache_path();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace vurn::common
