/*
 * Finds the user's profile folder on POSIX systems from HOME, or returns an error without it.
 */
#include "store/claude_folders.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

PathResult user_profile_dir() {
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home);
  return std::unexpected(PathError{"HOME must be set when CLAUDE_CONFIG_DIR unset"});
}

}  // namespace vurn::common
