/*
 * Reads the session's environment file, takes the last quoted VURN path from it, and writes that
 * path and its " live" form into the "env" object of the settings file under the home folder.
 * sync_settings_json finds the environment file and home folder and hands them to sync_settings.
 * sync_settings stops silently when there is no file, no readable text or no VURN line. Past that
 * point it returns one diagnostic line for each skip, failure or success. compute_settings_update
 * decides on the parsed JSON whether a write is needed, and edited_settings_text produces the
 * bytes written.
 */
#include "hooks/settings_sync.h"

#include <cstdio>
#include <exception>
#include <string>

#include "hooks/diagnostic.h"
#include "hooks/settings_update.h"
#include "store/read_caps.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/one_line.h"
#include "util/path.h"
#include "util/utf8.h"

namespace vurn::hooks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The user's files: links to them are followed (a dotfiles checkout), but
// only regular files within `cap` are read.
std::optional<std::string> read_text(const fs::path& path, std::size_t cap) {
  // A file over `cap`, unreadable, or not valid UTF-8 gives none, which callers treat as absent.
  auto text = util::read_file(path, cap, util::Links::follow);
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> parse_vurn_from_env_file(std::string_view contents) {
  static constexpr std::string_view kPrefix = "export VURN=\"";
  std::optional<std::string> found;
  // Every line is checked and a later match overwrites `found`, so the last usable line wins; a
  // line missing its closing quote leaves the earlier match standing.
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // With no line feed left, the rest is consumed so the loop ends.
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    const std::size_t quote = line.find('"');
    if (quote != std::string_view::npos) found = std::string(line.substr(0, quote));
  }
  return found;
}

std::optional<fs::path> settings_home_dir() {
  // A present but empty USERPROFILE is still chosen, and then gives none without falling back to
  // HOME.
  const char* chosen = util::env_present("USERPROFILE") ? "USERPROFILE" : "HOME";
  const auto value = util::env_utf8(chosen);
  if (!value || value->empty()) return std::nullopt;
  return util::u8path(*value);
}

fs::path settings_file(const fs::path& home) { return home / ".claude" / "settings.json"; }

std::optional<std::string> sync_settings(const std::optional<fs::path>& env_file,
                                         const std::optional<fs::path>& home) {
  if (!env_file) return std::nullopt;
  const auto env_text = read_text(*env_file, common::ENV_FILE_CAP);
  if (!env_text) return std::nullopt;
  const auto vurn = parse_vurn_from_env_file(*env_text);
  if (!vurn) return std::nullopt;
  // For example, a VURN of "/c/p/1.2.3/vurn" gives "/c/p/1.2.3/vurn live".
  const std::string live = *vurn + " live";

  if (!home) return "[vurn] settings.json sync: no home dir";
  const fs::path path = settings_file(*home);
  const auto text = read_text(path, common::SETTINGS_CAP);
  if (!text) return "[vurn] settings.json sync: file missing, skipping";
  // Text nested too deeply is never parsed and yields null; bad JSON parses without throwing to a
  // discarded value; both fail the object check below.
  json current = util::json_depth_within(*text) ? json::parse(*text, nullptr, false) : json();
  if (!current.is_object()) return "[vurn] settings.json sync: malformed JSON, skipping";

  const auto updated = compute_settings_update(current, *vurn, live);
  // Values already matching: no write and no diagnostic line.
  if (!updated) return std::nullopt;
  std::string serialised;
  try {
    // Only the two values change: every other key keeps its exact text.
    serialised = edited_settings_text(*text, *vurn, live);
  } catch (const std::exception& e) {
    return "[vurn] settings.json sync: serialize failed: " + util::one_line(e.what());
  }
  // Replaced whole: a write cut short leaves the user's settings as they were.
  if (auto written = util::replace_file_contents(path, serialised); !written) {
    return "[vurn] settings.json sync: write failed: " + util::one_line(written.error().message());
  }
  return "[vurn] synced settings.json env: VURN=" + *vurn + " LIVE=" + live;
}

void sync_settings_json() {
  try {
    std::optional<fs::path> env_file;
    if (auto named = util::env_nonempty("CLAUDE_ENV_FILE")) env_file = util::u8path(*named);
    // Only a returned line is written; silent stops print nothing.
    if (auto line = sync_settings(env_file, settings_home_dir())) write_diagnostic(*line);
  } catch (...) {
    // The session start goes on without the sync.
  }
}

}  // namespace vurn::hooks
