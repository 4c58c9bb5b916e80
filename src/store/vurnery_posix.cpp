#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult platform_default() {
  if (auto xdg = util::env_nonempty("XDG_DATA_HOME")) return util::u8path(*xdg) / "vorq";
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home) / ".local" / "share" / "vorq";
  return std::unexpected(PathError{"XDG_DATA_HOME or HOME must be set"});
}

}  // namespace vurn::common
