#include "store/handoff.h"

#include <nlohmann/json.hpp>

#include "store/claude_folders.h"
#include "store/read_caps.h"
#include "util/env.h"
#include "util/executable.h"
#include "util/fs.h"
#include "util/json_depth.h"
#include "util/path.h"
#include "util/process.h"
#include "util/same_file.h"
#include "util/semver.h"

namespace vurn::common {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_handoff_target() {
  // Without a configuration folder there is no manifest, so nothing newer.
  const auto config = claude_config_dir();
  if (!config) return std::nullopt;
  const auto manifest = util::read_file(*config / "plugins" / "installed_plugins.json",
                                        MANIFEST_CAP, util::Links::follow);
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
  if (!util::is_executable_file(target)) return std::nullopt;
  if (util::is_same_file(target, exe)) return std::nullopt;
  if (const auto refused = util::env_utf8(HANDOFF_REFUSED_ENV);
      refused && !refused->empty() && util::is_same_file(target, util::u8path(*refused))) {
    return std::nullopt;
  }
  if (!util::newer_version(util::to_utf8(install_root.filename()),
                           util::to_utf8(running_root.filename()))) {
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

std::optional<std::filesystem::path> handoff_available() {
  try {
    return find_handoff_target();
  } catch (...) {
    // Whatever goes wrong, the caller carries on as itself.
    return std::nullopt;
  }
}

}  // namespace vurn::common
