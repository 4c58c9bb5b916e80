#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult platform_default() {
  if (auto xdg = util::env_nonempty("XDG_DATA_HOME")) return util::u8path(*xdg) / "vorq";
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home) / ".local" / "share" / "vorq";
  return std::unexpected(PathError{"XDG_DATA_HOME or HOME must be set"});
}

PathResult user_profile_dir() {
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home);
  return std::unexpected(PathError{"HOME must be set when CLAUDE_CONFIG_DIR unset"});
}

}  // namespace vurn::common
