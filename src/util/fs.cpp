#include "util/fs.h"

#include <cerrno>
#include <cstdio>

#include "util/path.h"

namespace vurn::util {
namespace {

std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p) {
  errno = 0;
  std::FILE* f = fopen_path(p, "rb");
  if (f == nullptr) return std::unexpected(last_error());
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return out;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& p,
                                                std::string_view data) {
  errno = 0;
  std::FILE* f = fopen_path(p, "wb");
  if (f == nullptr) return std::unexpected(last_error());
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> touch_file(const std::filesystem::path& p) {
  errno = 0;
  std::FILE* f = fopen_path(p, "ab");
  if (f == nullptr) return std::unexpected(last_error());
  std::fclose(f);
  return {};
}

bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace vurn::util
