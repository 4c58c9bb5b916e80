#include "util/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "util/path.h"
#include "util/process.h"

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

std::expected<void, std::error_code> atomic_write_string(const std::filesystem::path& path,
                                                         std::string_view text) {
  // A name of this writer's own: two writers of one target never share a
  // temporary file, so each rename moves one whole text and the last stands.
  static constinit std::atomic<std::uint64_t> counter{0};
  const std::string own = "." + std::to_string(current_pid()) + "." +
                          std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
  const std::filesystem::path name = path.filename();
  const std::string name_text = to_utf8(name);
  const bool plain = !name.empty() && name != "." && name != ".." && u8path(name_text) == name;
  const std::filesystem::path tmp =
      plain ? path.parent_path() / u8path(name_text + own) : path / ("epoch" + own);
  auto done = write_file(tmp, text);
  if (done) done = replace_file(tmp, path);
  if (!done) {
    // Nobody else uses this name: left behind it would only pile up.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  return done;
}

}  // namespace vurn::util
