#include <filesystem>

#include "util/replace_file.h"

namespace vurn::util {

std::expected<void, std::error_code> rename_over(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // One atomic step; a process running the old file keeps its image.
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace vurn::util
