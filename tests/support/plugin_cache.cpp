/*
 * Builds a fake plugin cache for tests: version folders under a configuration folder, a program
 * copied into one of them, and the manifest that points at that copy.
 */
#include "support/plugin_cache.h"

#include <nlohmann/json.hpp>

#include "util/fs.h"
#include "util/path.h"

namespace vurn::test {

namespace fs = std::filesystem;

fs::path plugin_version_dir(const fs::path& config, const std::string& version) {
  // For example, version "1.2.0" under config C gives C/plugins/cache/dornik/vorq/1.2.0.
  return config / "plugins" / "cache" / "dornik" / "vorq" / version;
}

fs::path install_program(const fs::path& program, const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& e : fs::directory_iterator(program.parent_path())) {
    // copy_file here uses default options, so it throws when a file of that name is already in the
    // folder.
    if (e.path().extension() == ".dll") fs::copy_file(e.path(), folder / e.path().filename());
  }
  fs::copy_file(program, folder / program.filename());
  return folder / program.filename();
}

bool name_in_manifest(const fs::path& config, const fs::path& install_path) {
  const nlohmann::ordered_json manifest = {
      {"version", 2},
      {"plugins",
       {{"vorq@dornik",
         nlohmann::ordered_json::array({{{"installPath", util::to_utf8(install_path)}}})}}}};
  std::error_code ec;
  // An error here is ignored; if the folder is missing, the write below fails and returns false.
  fs::create_directories(config / "plugins", ec);
  return util::atomic_write_string(config / "plugins" / "installed_plugins.json", manifest.dump())
      .has_value();
}

}  // namespace vurn::test
