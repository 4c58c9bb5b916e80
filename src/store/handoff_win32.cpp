#include <windows.h>

#include "store/handoff.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

std::optional<std::filesystem::path> home_dir_if_set() {
  if (auto profile = util::env_utf8("USERPROFILE")) return util::u8path(*profile);
  return std::nullopt;
}

}  // namespace vurn::common
