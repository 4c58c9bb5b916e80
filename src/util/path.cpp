/*
 * Builds a filesystem path from UTF-8 text by first replacing ill-formed sequences, then going
 * through std::u8string.
 */
#include "util/path.h"

#include "util/utf8.h"

namespace vurn::util {

fs::path u8path(std::string_view utf8) {
  const std::string clean = lossy_utf8(utf8);
  return fs::path(std::u8string(clean.begin(), clean.end()));
}

}  // namespace vurn::util
