#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "util/fs.h"
#include "util/fs_platform.h"

namespace vurn::util {
namespace {

std::error_code errno_code(int e) { return {e != 0 ? e : EIO, std::generic_category()}; }

// What stands at `p` itself, links not followed; 0 when nothing can be seen.
mode_t kind_at(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// The error of an open that failed with `err`, told apart where the thing at
// the name is what the caller refuses.
std::error_code open_error(const std::filesystem::path& p, int err, Links links) {
  const mode_t kind = kind_at(p);
  if (err == ELOOP && links == Links::no_follow && kind == S_IFLNK) return FileFault::link;
  // A FIFO without a reader (ENXIO), a folder (EISDIR), a socket (ENXIO).
  if (kind != 0 && kind != S_IFREG && kind != S_IFLNK) return FileFault::not_regular;
  return errno_code(err);
}

// The C stream of an open descriptor of a regular file; anything else is
// closed and refused. `size` gets the file's size.
std::expected<File, std::error_code> adopt(int fd, const char* mode,
                                           std::uint64_t* size = nullptr) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(make_error_code(FileFault::not_regular));
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return File(f);
}

}  // namespace

namespace fs_platform {

std::expected<SizedFile, std::error_code> open_sized(const std::filesystem::path& p, Links links) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::no_follow) flags |= O_NOFOLLOW;
  const int fd = ::open(p.c_str(), flags);
  if (fd < 0) return std::unexpected(open_error(p, errno, links));
  SizedFile out;
  auto file = adopt(fd, "rb", &out.size);
  if (!file) return std::unexpected(file.error());
  out.file = std::move(*file);
  return out;
}

std::expected<std::size_t, std::error_code> read_some(std::FILE* f, char* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(::fileno(f), into, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<std::size_t, std::error_code> write_some(std::FILE* f, const char* data,
                                                       std::size_t n) {
  const ssize_t put = ::write(::fileno(f), data, n);
  if (put < 0) return std::unexpected(errno_code(errno));
  return static_cast<std::size_t>(put);
}

}  // namespace fs_platform

std::expected<File, std::error_code> open_for_writing(const std::filesystem::path& p,
                                                      WriteMode mode, Links links) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (mode == WriteMode::append) flags |= O_APPEND;
  if (links == Links::no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0 && errno == ELOOP && links == Links::no_follow && kind_at(p) == S_IFLNK) {
    // The link goes, its target stays as it is; the file is made anew, and
    // one that another writer made meanwhile is taken as it is.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
    fd = ::open(p.c_str(), flags | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) fd = ::open(p.c_str(), flags, 0666);
  }
  if (fd < 0) return std::unexpected(open_error(p, errno, links));
  auto file = adopt(fd, mode == WriteMode::append ? "ab" : "wb");
  if (!file) return file;
  // Truncated only now that it is known to be a regular file.
  if (mode == WriteMode::truncate && ::ftruncate(::fileno(file->get()), 0) != 0) {
    return std::unexpected(errno_code(errno));
  }
  return file;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  return std::fopen(p.c_str(), mode);
}

namespace fs_platform {

std::expected<void, std::error_code> writable_in_place(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(open_error(p, errno, Links::follow));
  struct stat st{};
  const bool known = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!known) return std::unexpected(errno_code(err));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileFault::not_regular));
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

}  // namespace fs_platform

}  // namespace vurn::util
