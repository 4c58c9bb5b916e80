#include "store/agent_ids.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "store/read_caps.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/utf8.h"

namespace vurn::common {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kEpochIso = "1970-01-01T00:00:00Z";

void print_malformed(const fs::path& path, std::string_view error) {
  const std::string line =
      fmt::format("[agent_ids] malformed JSON at {}: {} \u2014 treating as empty\n",
                  util::to_utf8(path), error);
  (void)util::write_stream(stderr, line);
}

// The history held in `text`, read from `path`.
AgentIds parse_history(const fs::path& path, const std::string& text) {
  AgentIds empty;
  if (!util::valid_utf8(text)) return empty;

  if (!util::json_depth_within(text)) {
    print_malformed(path, fmt::format("nested deeper than {} levels", util::MAX_JSON_DEPTH));
    return empty;
  }
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    // A syntax error, or a number too large for a double (out of range).
    print_malformed(path, e.what());
    return empty;
  }

  AgentIds history;
  history.version = 1;
  if (!j.is_object()) return history;  // every key counts as absent
  if (const auto v = j.find("version"); v != j.end() && v->is_number_unsigned()) {
    history.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  } else if (v != j.end() && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    history.version = static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  if (const auto u = j.find("last_used"); u != j.end() && u->is_string()) {
    history.last_used = u->get<std::string>();
  }

  const std::string backfill = file_mtime_iso(path);
  const auto ids = j.find("ids");
  if (ids == j.end() || !ids->is_array()) return history;
  for (const Json& e : *ids) {
    if (e.is_string()) {
      // The version-1 form: a bare id, kept even when empty.
      history.ids.push_back({e.get<std::string>(), backfill});
    } else if (e.is_object()) {
      const auto id = e.find("id");
      std::string id_text = id != e.end() && id->is_string() ? id->get<std::string>() : "";
      if (id_text.empty()) continue;
      const auto at = e.find("last_active");
      std::string when = at != e.end() && at->is_string() ? at->get<std::string>() : "";
      if (when.empty()) when = backfill;
      history.ids.push_back({std::move(id_text), std::move(when)});
    }
  }
  return history;
}

// The history file is the repository's: a link there (a checkout that keeps
// it elsewhere) is followed.
std::expected<std::string, std::error_code> read_history_file(const fs::path& path) {
  return util::read_file(path, AGENT_IDS_CAP, util::Links::follow);
}

// The text of a history that exists. On Windows a file that another process
// is replacing at that moment cannot be opened for a short while; that is
// tried again rather than taken for an empty history. Nothing when the file
// stays unreadable or is damaged (no regular file, over its cap).
std::optional<std::string> read_existing(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto text = read_history_file(path);
    if (text) return std::move(*text);
    if (util::is_file_fault(text.error())) return std::nullopt;
    if (!util::exists(path) || std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

AgentIds read_from(const fs::path& path) {
  if (!util::exists(path)) return AgentIds{};
  const auto text = read_history_file(path);
  if (!text) return AgentIds{};
  return parse_history(path, *text);
}

std::expected<void, std::error_code> write_to(const fs::path& path, const AgentIds& history) {
  std::string text;
  try {
    Json ids = Json::array();
    for (const AgentEntry& e : history.ids) {
      Json entry;
      entry["id"] = e.id;
      entry["last_active"] = e.last_active;
      ids.push_back(std::move(entry));
    }
    Json j;
    j["version"] = 2;
    j["ids"] = std::move(ids);
    j["last_used"] = history.last_used;
    text = j.dump(2);
  } catch (const Json::exception&) {
    // A text that is not UTF-8 cannot be written as JSON.
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  return util::atomic_write_string(path, text);
}

void bump_at(const fs::path& path, std::string_view id, BumpKind kind) {
  AgentIds history;
  if (util::exists(path)) {
    // Written back whole: a history that exists but cannot be read is left
    // as it is rather than replaced by one that holds this id alone.
    const auto text = read_existing(path);
    if (!text) return;
    history = parse_history(path, *text);
  }
  const std::string now = current_iso_utc();
  bool found = false;
  for (AgentEntry& e : history.ids) {
    if (e.id == id) {
      e.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) history.ids.push_back({std::string(id), now});
  if (kind == BumpKind::Start || kind == BumpKind::Revive) history.last_used = std::string(id);
  history.version = 2;
  // The history is a convenience: a failed write loses this bump only.
  (void)write_to(path, history);
}

fs::path agent_ids_path() { return fs::path(".claude/LIVE_AGENT_IDS.json"); }
void bump(std::string_view id, BumpKind kind) { bump_at(agent_ids_path(), id, kind); }
AgentIds read() { return read_from(agent_ids_path()); }

std::string current_iso_utc() { return utc_iso(util::now_secs()); }

std::string file_mtime_iso(const fs::path& path) {
  std::error_code ec;
  const auto stamp = fs::last_write_time(path, ec);
  if (ec) return kEpochIso;
  try {
    const auto sys = std::chrono::file_clock::to_sys(stamp);
    const auto secs = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
    return utc_iso(secs);
  } catch (...) {
    return kEpochIso;
  }
}

std::int64_t iso_to_epoch(std::string_view text) {
  return parse_rfc3339(std::string(text)).value_or(0);
}

}  // namespace vurn::common
