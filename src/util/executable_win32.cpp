/*
 * Any regular file, after links, counts; a status error gives false.
 */
#include <system_error>

#include "util/executable.h"

namespace vurn::util {

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace vurn::util
