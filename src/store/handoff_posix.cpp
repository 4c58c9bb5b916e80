#include "store/handoff.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

std::optional<std::filesystem::path> home_dir_if_set() {
  if (auto home = util::env_utf8("HOME")) return util::u8path(*home);
  return std::nullopt;
}

}  // namespace vurn::common
