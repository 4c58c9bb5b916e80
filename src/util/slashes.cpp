/*
 * Converts a path to UTF-8 text, then turns each backslash into a forward slash.
 */
#include "util/slashes.h"

#include "util/path.h"

namespace vurn::util {

std::string to_forward_slashes(const std::filesystem::path& path) {
  std::string text = to_utf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace vurn::util
