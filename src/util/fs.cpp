#include "util/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "util/clock.h"
#include "util/flush_file.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::util {
namespace {

std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

std::expected<void, std::error_code> put_file(const std::filesystem::path& p, const char* mode,
                                              std::string_view data) {
  errno = 0;
  std::FILE* f = fopen_path(p, mode);
  if (f == nullptr) return std::unexpected(last_error());
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) return std::unexpected(last_error());
  return {};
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

std::expected<std::string, std::error_code> read_all(std::FILE* stream) {
  errno = 0;
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stream);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(stream)) {
    return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return out;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& p,
                                                std::string_view data) {
  return put_file(p, "wb", data);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& p,
                                                 std::string_view data) {
  return put_file(p, "ab", data);
}

bool write_stream(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

bool write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_stream(stream, line);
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

namespace fs = std::filesystem;

namespace {

// A name beside `path` of this writer's own: its name, the process id, a
// counter and `suffix` ("cursor.4242.0.tmp"). Two writers of one target never
// share one, so each rename moves one whole text and the last stands.
fs::path own_sibling(const fs::path& path, std::string_view suffix) {
  static constinit std::atomic<std::uint64_t> counter{0};
  const std::string own = "." + std::to_string(current_pid()) + "." +
                          std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) +
                          std::string(suffix);
  const fs::path name = path.filename();
  const std::string name_text = to_utf8(name);
  const bool plain = !name.empty() && name != "." && name != ".." && u8path(name_text) == name;
  return plain ? path.parent_path() / u8path(name_text + own) : path / ("epoch" + own);
}

// The file a write to `path` lands in: a symbolic link is followed to its end.
std::expected<fs::path, std::error_code> write_target(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::is_symlink(st)) return path;
  fs::path target = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return target;
}

std::expected<void, std::error_code> fail_removing(const fs::path& tmp, std::error_code ec) {
  // Nobody else uses this name: left behind it would only pile up.
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return std::unexpected(ec);
}

// Renames the written `tmp` over `target`, first flushing it to disk when
// `flush` is set; `tmp` is removed when either fails.
std::expected<void, std::error_code> commit(const fs::path& tmp, const fs::path& target,
                                            bool flush) {
  std::expected<void, std::error_code> done;
  if (flush) done = flush_to_disk(tmp);
  if (done) done = replace_file(tmp, target);
  if (!done) return fail_removing(tmp, done.error());
  return done;
}

}  // namespace

std::expected<void, std::error_code> atomic_write_string(const fs::path& path,
                                                         std::string_view text) {
  const fs::path tmp = own_sibling(path, ".tmp");
  if (auto written = write_file(tmp, text); !written) return fail_removing(tmp, written.error());
  return commit(tmp, path, false);
}

std::expected<void, std::error_code> replace_file_contents(const fs::path& path,
                                                           std::string_view text) {
  const auto target = write_target(path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  const fs::perms mode = fs::status(*target, ec).permissions();
  if (ec) return std::unexpected(ec);

  const fs::path tmp = own_sibling(*target, ".tmp");
  // Only the owner can read the sibling while it is being written; it takes
  // the target's mode once it is complete.
  if (auto made = write_file(tmp, ""); !made) return fail_removing(tmp, made.error());
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return fail_removing(tmp, ec);
  if (auto written = write_file(tmp, text); !written) return fail_removing(tmp, written.error());
  fs::permissions(tmp, mode, ec);
  if (ec) return fail_removing(tmp, ec);
  return commit(tmp, *target, true);
}

std::expected<void, std::error_code> replace_with_copy(const fs::path& from, const fs::path& to) {
  const auto target = write_target(to);
  if (!target) return std::unexpected(target.error());
  const fs::path tmp = own_sibling(*target, ".tmp");
  std::error_code ec;
  fs::copy_file(from, tmp, ec);
  if (ec) return fail_removing(tmp, ec);
  auto done = flush_to_disk(tmp);
  if (done) done = replace_file(tmp, *target);
  if (!done && fs::is_regular_file(*target, ec)) {
    // A running executable cannot be replaced on Windows, but it can be
    // renamed: move it aside, move the copy in, and put the old one back when
    // that fails. The old file goes once nothing runs it any more.
    fs::path aside = *target;
    aside += u8path(".old-" + std::to_string(current_pid()) + "-" + std::to_string(now_nanos()));
    fs::rename(*target, aside, ec);
    if (!ec) {
      done = replace_file(tmp, *target);
      if (done) {
        fs::remove(aside, ec);
      } else {
        fs::rename(aside, *target, ec);
      }
    }
  }
  if (!done) fs::remove(tmp, ec);
  return done;
}

bool same_contents(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto size_a = fs::file_size(a, ea);
  const auto size_b = fs::file_size(b, eb);
  if (ea || eb || size_a != size_b) return false;
  std::FILE* fa = fopen_path(a, "rb");
  std::FILE* fb = fa != nullptr ? fopen_path(b, "rb") : nullptr;
  bool same = fa != nullptr && fb != nullptr;
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string block_a(kBlock, '\0'), block_b(kBlock, '\0');
  while (same) {
    const std::size_t na = std::fread(block_a.data(), 1, kBlock, fa);
    const std::size_t nb = std::fread(block_b.data(), 1, kBlock, fb);
    same = na == nb && block_a.compare(0, na, block_b, 0, nb) == 0;
    if (na < kBlock) {
      same = same && std::ferror(fa) == 0 && std::ferror(fb) == 0 && std::feof(fb) != 0;
      break;
    }
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

}  // namespace vurn::util
