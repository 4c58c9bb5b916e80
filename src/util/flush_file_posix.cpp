/*
 * Flushes a file to disk through a read-only descriptor that is closed either way.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/flush_file.h"

namespace vurn::util {

std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const bool synced = ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (!synced) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

}  // namespace vurn::util
