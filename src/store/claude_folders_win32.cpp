/*
 * Finds the user's profile folder on Windows from USERPROFILE, or returns an error when that
 * variable is missing.
 */
#include "store/claude_folders.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult user_profile_dir() {
  if (auto profile = util::env_utf8("USERPROFILE")) return util::u8path(*profile);
  return std::unexpected(
      PathError{"USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset"});
}

}  // namespace vurn::common
