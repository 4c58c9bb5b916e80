/*
 * True for a regular file, after links, this process may execute; status errors give false.
 */
#include <unistd.h>

#include <system_error>

#include "util/executable.h"

namespace vurn::util {

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vurn::util
