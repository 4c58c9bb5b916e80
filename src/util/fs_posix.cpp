#include <cerrno>
#include <cstdio>

#include "util/fs.h"

namespace vurn::util {

std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  return std::fopen(p.c_str(), mode);
}

}  // namespace vurn::util
