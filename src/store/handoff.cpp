#include "store/handoff.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/claude_folders.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/process.h"
#include "util/spawn.h"

namespace vurn::common {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings by value, whatever their length.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

struct Version {
  std::vector<std::string_view> core;
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view s) {
  s = s.substr(0, s.find('+'));
  Version v;
  const std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (std::string_view id : v.pre) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '-';
          })) {
        return std::nullopt;
      }
    }
    s = s.substr(0, dash);
  }
  v.core = split(s, '.');
  for (std::string_view n : v.core) {
    if (!all_digits(n)) return std::nullopt;
  }
  return v;
}

// Pre-release identifiers rank as semantic versioning ranks them: numbers by
// value and below words, words in ASCII order, a shorter list first on a tie.
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c;
    if (na && nb) c = compare_numbers(a[i], b[i]);
    else if (na != nb) c = na ? -1 : 1;
    else c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_versions(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.core.size(), b.core.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = i < a.core.size() ? a.core[i] : "0";
    const std::string_view y = i < b.core.size() ? b.core[i] : "0";
    if (const int c = compare_numbers(x, y); c != 0) return c;
  }
  // A release ranks above its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_pre(a.pre, b.pre);
}

std::optional<fs::path> find_handoff_target() {
  // Without a configuration folder there is no manifest, so nothing newer.
  const auto config = claude_config_dir();
  if (!config) return std::nullopt;
  const auto manifest = util::read_file(*config / "plugins" / "installed_plugins.json");
  if (!manifest) return std::nullopt;
  const std::optional<std::string> install = plugin_install_path(*manifest);
  if (!install || install->empty()) return std::nullopt;

  const fs::path exe = util::current_exe();
  if (exe.empty()) return std::nullopt;

  // Claude Code keeps one folder per installed version; the executable sits
  // in that folder or in its "bin" subfolder. The newer executable is looked
  // for at the same place below the manifest's install folder, and counts as
  // newer only when both folder names are versions and the installed one
  // ranks above the running one. Any other pair of names is no hand-off.
  fs::path running_root = exe.parent_path();
  fs::path relative = exe.filename();
  if (running_root.filename() == "bin") {
    relative = fs::path("bin") / relative;
    running_root = running_root.parent_path();
  }
  fs::path install_root = util::u8path(*install);
  if (install_root.filename().empty()) install_root = install_root.parent_path();

  const fs::path target = install_root / relative;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  if (is_same_file(target, exe)) return std::nullopt;
  if (!newer_version(util::to_utf8(install_root.filename()), util::to_utf8(running_root.filename()))) {
    return std::nullopt;
  }
  return target;
}

}  // namespace

std::optional<std::string> plugin_install_path(std::string_view manifest_json) {
  if (!util::json_depth_within(manifest_json)) return std::nullopt;
  const auto manifest = nlohmann::ordered_json::parse(manifest_json, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  const auto records = plugins->find("vorq@dornik");
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  const auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

bool newer_version(std::string_view installed, std::string_view running) {
  const std::optional<Version> a = parse_version(installed);
  const std::optional<Version> b = parse_version(running);
  return a && b && compare_versions(*a, *b) > 0;
}

std::optional<std::filesystem::path> handoff_available() {
  try {
    return find_handoff_target();
  } catch (...) {
    // Whatever goes wrong, the caller carries on as itself.
    return std::nullopt;
  }
}

std::expected<std::int32_t, std::string> spawn_and_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  EnvList env = current_environment();
  for (const auto& [name, value] : overrides) {
    std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
    env.emplace_back(name, value);
  }
  return spawn_wait_inherit_stdio(exe, args, env);
}

}  // namespace vurn::common
