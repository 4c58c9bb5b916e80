#include "util/fs.h"

namespace vurn::util {

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  return std::fopen(p.c_str(), mode);
}

}  // namespace vurn::util
