/*
 * Supplies the POSIX data home and profile folder from XDG_DATA_HOME and HOME, stopping the
 * process when neither gives a path.
 */
#include "common/vurnery.h"
#include "util/die.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

fs::path platform_default() {
  if (auto xdg = util::env_nonempty("XDG_DATA_HOME")) return util::u8path(*xdg) / "vorq";
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home) / ".local" / "share" / "vorq";
  util::die("XDG_DATA_HOME or HOME must be set");
}

fs::path user_profile_dir() {
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home);
  util::die("HOME must be set when CLAUDE_CONFIG_DIR unset");
}

}  // namespace vurn::common
