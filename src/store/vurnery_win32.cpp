#include "store/vurnery.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult platform_default(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty())
    return util::u8path(*local) / "vorq";
  // USERPROFILE is used as it is, even when empty.
  if (auto profile = env("USERPROFILE")) {
    return util::u8path(*profile) / "AppData" / "Local" / "vorq";
  }
  return std::unexpected(PathError{"LOCALAPPDATA or USERPROFILE must be set on Windows"});
}

}  // namespace vurn::common
