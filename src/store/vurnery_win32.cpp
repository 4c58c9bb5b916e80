#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult platform_default() {
  if (auto local = util::env_nonempty("LOCALAPPDATA")) return util::u8path(*local) / "vorq";
  // USERPROFILE is used as it is, even when empty.
  if (auto profile = util::env_utf8("USERPROFILE")) {
    return util::u8path(*profile) / "AppData" / "Local" / "vorq";
  }
  return std::unexpected(PathError{"LOCALAPPDATA or USERPROFILE must be set on Windows"});
}

}  // namespace vurn::common
