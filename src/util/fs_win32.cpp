#include <string>

#include "util/fs.h"

namespace vurn::util {

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(p.c_str(), wmode.c_str());
}

}  // namespace vurn::util
