/*
 * Equal paths match outright; other pairs match only when both resolve to one canonical path.
 */
#include "util/same_file.h"

#include <system_error>

namespace vurn::util {

namespace fs = std::filesystem;

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // Any resolution failure means no match.
  if (ea || eb) return false;
  return ca == cb;
}

}  // namespace vurn::util
