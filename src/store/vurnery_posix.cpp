/*
 * Picks the POSIX data home from an environment: a non-empty XDG_DATA_HOME wins, else HOME is used
 * as it is, even when empty.
 */
#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult platform_default(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return util::u8path(*xdg) / "vorq";
  if (auto home = env("HOME")) return util::u8path(*home) / ".local" / "share" / "vorq";
  return std::unexpected(PathError{"XDG_DATA_HOME or HOME must be set"});
}

}  // namespace vurn::common
