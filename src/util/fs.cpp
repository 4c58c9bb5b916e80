#include "util/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/flush_file.h"
#include "util/fs_platform.h"
#include "util/path.h"
#include "util/process.h"

namespace vurn::util {
namespace {

class FileFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    switch (static_cast<FileFault>(value)) {
      case FileFault::link: return "Symbolic link refused";
      case FileFault::not_regular: return "Not a regular file";
      case FileFault::over_cap: return "File larger than its size cap";
    }
    return "Refused file";
  }
};

std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

std::expected<void, std::error_code> put_file(const std::filesystem::path& p, WriteMode mode,
                                              Links links, std::string_view data) {
  errno = 0;
  auto f = open_for_writing(p, mode, links);
  if (!f) return std::unexpected(f.error());
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f->get()) == data.size();
  const bool closed = std::fclose(f->release()) == 0;
  if (!wrote || !closed) return std::unexpected(last_error());
  return {};
}

// Reads `stream` to its end, at most `cap` bytes.
std::expected<std::string, std::error_code> read_capped(std::FILE* stream, std::size_t cap) {
  errno = 0;
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stream);
    if (n > cap - out.size()) return std::unexpected(make_error_code(FileFault::over_cap));
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(stream)) {
    return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return out;
}

// Reads the regular file under `stream`, `size` bytes long at its open, to
// its end, at most `cap` bytes. A read of one byte more than the size is
// asked first: a file that has not grown is read whole, and its end seen, in
// that one read (a regular file reads short only at its end).
std::expected<std::string, std::error_code> read_sized(std::FILE* stream, std::size_t cap,
                                                       std::uint64_t size) {
  std::string out;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, cap)) + 1;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + want);
    auto n = fs_platform::read_some(stream, out.data() + at, want);
    if (!n) return std::unexpected(n.error());
    out.resize(at + *n);
    if (out.size() > cap) return std::unexpected(make_error_code(FileFault::over_cap));
    if (*n < want) return out;
    want = 65536;
  }
}

// Whether the regular file at `p` has bytes and its last one is no line feed.
bool ends_open(const std::filesystem::path& p, Links links) {
  auto f = open_for_reading(p, links);
  if (!f || std::fseek(f->get(), -1, SEEK_END) != 0) return false;
  const int last = std::fgetc(f->get());
  return last != EOF && last != '\n';
}

}  // namespace

const std::error_category& file_fault_category() {
  static const FileFaultCategory category;
  return category;
}

std::error_code make_error_code(FileFault fault) {
  return {static_cast<int>(fault), file_fault_category()};
}

bool is_file_fault(const std::error_code& ec) { return ec.category() == file_fault_category(); }

std::expected<File, std::error_code> open_for_reading(const std::filesystem::path& p, Links links) {
  auto opened = fs_platform::open_sized(p, links);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->file);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p,
                                                      std::size_t cap, Links links) {
  errno = 0;
  auto opened = fs_platform::open_sized(p, links);
  if (!opened) return std::unexpected(opened.error());
  // A file already past the cap is refused unread; one within it is read in
  // one allocation (a file that grows meanwhile still stops at the cap).
  if (opened->size > cap) return std::unexpected(make_error_code(FileFault::over_cap));
  return read_sized(opened->file.get(), cap, opened->size);
}

std::expected<std::string, std::error_code> read_all(std::FILE* stream, std::size_t cap) {
  return read_capped(stream, cap);
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& p,
                                                std::string_view data, Links links) {
  return put_file(p, WriteMode::truncate, links, data);
}

std::expected<void, std::error_code> append_file(const std::filesystem::path& p,
                                                 std::string_view data, Links links) {
  return put_file(p, WriteMode::append, links, data);
}

std::expected<void, std::error_code> append_lines(const std::filesystem::path& p,
                                                  std::string_view lines, Links links) {
  if (!ends_open(p, links)) return append_file(p, lines, links);
  std::string ended = "\n";
  ended += lines;
  return append_file(p, ended, links);
}

bool write_stream(std::FILE* stream, std::string_view text) {
  // Past the stream's buffer, straight to its file, so each write says how
  // much went. A signal can cut a write to a slow reader short: before any
  // of the text went, that is a failure; once part of it went, the rest
  // follows, so no reader gets half a text and no caller writes it twice.
  if (std::fflush(stream) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto put = fs_platform::write_some(stream, text.data() + done, text.size() - done);
    if (put && *put > 0) {
      done += *put;
    } else if (!put && put.error() == std::errc::interrupted && done > 0) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_stream(stream, line);
}

std::expected<void, std::error_code> touch_file(const std::filesystem::path& p) {
  errno = 0;
  auto f = open_for_writing(p, WriteMode::append);
  if (!f) return std::unexpected(f.error());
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

// A refusal of a new file in a folder that may still let its files be
// written: no permission to add entries, or no such right at all.
bool folder_refuses(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Writes `text` over the content of the regular file `target` itself and
// flushes it to disk. A failure half-way leaves it cut short.
std::expected<void, std::error_code> write_in_place(const fs::path& target, std::string_view text) {
  if (auto written = write_file(target, text, Links::follow); !written) return written;
  return flush_to_disk(target);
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
  // A file its owner made read-only stays as it is, though a rename over it
  // would go through.
  if (auto writable = fs_platform::writable_in_place(*target); !writable) return writable;
  std::error_code ec;
  const fs::perms mode = fs::status(*target, ec).permissions();
  if (ec) return std::unexpected(ec);

  const fs::path tmp = own_sibling(*target, ".tmp");
  // Only the owner can read the sibling while it is being written; it takes
  // the target's mode once it is complete.
  if (auto made = write_file(tmp, ""); !made) {
    // A folder that takes no new file may still let this one be written.
    if (folder_refuses(made.error())) return write_in_place(*target, text);
    return fail_removing(tmp, made.error());
  }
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
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) {
    return std::unexpected(ec ? ec : make_error_code(FileFault::not_regular));
  }
  const fs::path tmp = own_sibling(*target, ".tmp");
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
  const auto fa = open_for_reading(a, Links::follow);
  if (!fa) return false;
  const auto fb = open_for_reading(b, Links::follow);
  if (!fb) return false;
  bool same = true;
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string block_a(kBlock, '\0'), block_b(kBlock, '\0');
  while (same) {
    const std::size_t na = std::fread(block_a.data(), 1, kBlock, fa->get());
    const std::size_t nb = std::fread(block_b.data(), 1, kBlock, fb->get());
    same = na == nb && block_a.compare(0, na, block_b, 0, nb) == 0;
    if (na < kBlock) {
      same = same && std::ferror(fa->get()) == 0 && std::ferror(fb->get()) == 0 &&
             std::feof(fb->get()) != 0;
      break;
    }
  }
  return same;
}

}  // namespace vurn::util
