#include "store/session_lookup.h"

#include <nlohmann/json.hpp>

#include "store/perches.h"
#include "store/read_caps.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/process_tree.h"

namespace vurn::common {
namespace {

using json = nlohmann::ordered_json;

// The cache maps session ids to perch ids, oldest first. Several sessions
// start on one machine, so it keeps a few; it never grows past this.
constexpr size_t kCacheEntries = 32;

// A session found to have no perch is remembered this long, as the second it
// was found so (a number where a found perch has its id: a reader that knows
// only ids passes over it). A perch it gets meanwhile shows after this delay.
constexpr std::int64_t kMissSeconds = 5;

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
std::optional<std::string> cached_perch(const json& cache, std::string_view session_id) {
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

// True while the cache says, from a recent look, that no perch belongs to
// the session.
bool cached_miss(const json& cache, std::string_view session_id) {
  const auto it = cache.find(std::string(session_id));
  if (it == cache.end() || !it->is_number_integer()) return false;
  const std::int64_t age = util::now_secs() - it->get<std::int64_t>();
  return age >= 0 && age < kMissSeconds;
}

void write_cache(const json& cache) {
  // Only a cache: a failed or lost write costs the next lookup a listing.
  const auto path = session_cache_path();
  if (!path) return;
  (void)util::atomic_write_string(*path,
                                  cache.dump(-1, ' ', false, json::error_handler_t::replace));
}

void remember_value(std::string_view session_id, json value) {
  json cache = read_cache();
  const std::string key(session_id);
  if (const auto it = cache.find(key); it != cache.end() && *it == value) return;
  cache.erase(key);
  cache[key] = std::move(value);
  while (cache.size() > kCacheEntries) cache.erase(cache.begin());
  write_cache(cache);
}

void remember(std::string_view session_id, const std::string& perch_id) {
  remember_value(session_id, perch_id);
}

// The first self perch recording `parent`; nothing without one.
std::optional<std::string> by_parent(const std::vector<PerchEntry>& perches,
                                     std::optional<std::uint32_t> parent) {
  if (!parent) return std::nullopt;
  for (const auto& [id, info] : perches) {
    if (info.parent_pid == parent) return id;
  }
  return std::nullopt;
}

// The primary rule and the fallback over one listing.
std::optional<std::string> by_session(std::string_view session_id,
                                      const std::optional<std::vector<PerchEntry>>& perches) {
  if (!perches) return std::nullopt;
  for (const auto& [id, info] : *perches) {
    if (info.session_id == session_id) {
      remember(session_id, id);
      return id;
    }
  }
  if (perches->empty()) return std::nullopt;
  if (auto id = by_parent(*perches, util::get_parent_pid())) {
    patch_session_id(*id, session_id);
    remember(session_id, *id);
    return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_perch_by_parent_pid() {
  return find_perch_by_parent_pid(list_self_perches());
}

std::optional<std::string> find_perch_by_parent_pid(
    const std::optional<std::vector<PerchEntry>>& self_perches) {
  if (!self_perches || self_perches->empty()) return std::nullopt;
  return by_parent(*self_perches, util::get_parent_pid());
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  if (auto id = cached_perch(read_cache(), session_id)) return id;
  return by_session(session_id, list_self_perches());
}

std::optional<std::string> find_perch_by_session(
    std::string_view session_id, const std::optional<std::vector<PerchEntry>>& self_perches) {
  return by_session(session_id, self_perches);
}

std::optional<std::string> find_perch_by_session_or_recent_miss(std::string_view session_id) {
  const json cache = read_cache();
  if (auto id = cached_perch(cache, session_id)) return id;
  if (cached_miss(cache, session_id)) return std::nullopt;
  auto id = by_session(session_id, list_self_perches());
  if (!id) remember_value(session_id, util::now_secs());
  return id;
}

void forget_session_misses() {
  json cache = read_cache();
  const auto before = cache.size();
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->is_number_integer() ? cache.erase(it) : std::next(it);
  }
  if (cache.size() != before) write_cache(cache);
}

void remember_session_perch(std::string_view session_id, std::string_view perch_id) {
  remember(session_id, std::string(perch_id));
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
  // Best effort: a record that cannot be written keeps its old session id.
  (void)write_info(*dir, *info);
}

void clear_session_cache() {
  const auto path = session_cache_path();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace vurn::common
