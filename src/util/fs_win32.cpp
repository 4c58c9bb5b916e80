#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/fs.h"
#include "util/fs_platform.h"

namespace vurn::util {

namespace {

/// FileRenameInfoEx, which older headers declare only for newer targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

/// Replaces `to` by `from` in one step even while `to` is open with
/// FILE_SHARE_DELETE (every reader here opens it so): POSIX rename semantics,
/// Windows 10 1709 and later. False when the system or the file system cannot.
bool posix_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                   DWORD& error) {
  const HANDLE handle = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  const std::wstring& target = to.native();
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The first member is a flags word where the system knows the extended
  // form; older headers call it ReplaceIfExists.
  const DWORD flags = 0x1 /* replace if exists */ | 0x2 /* POSIX semantics */;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  const bool done = SetFileInformationByHandle(handle, kFileRenameInfoEx, info,
                                               static_cast<DWORD>(buffer.size())) != 0;
  error = done ? 0 : GetLastError();
  CloseHandle(handle);
  return done;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errors callers tell apart as their portable conditions; the others
// keep the system's code.
std::error_code win_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_WRITE_PROTECT: return std::make_error_code(std::errc::read_only_file_system);
    default: break;
  }
  return {static_cast<int>(error), std::system_category()};
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A symbolic link or a junction at `p`: the reparse points that name
// another file. Other kinds (a deduplicated or cloud file) are the file
// itself.
bool names_link(const std::filesystem::path& p) {
  Handle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return false;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return false;
  }
  return info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

/// What stands at a name, looked at before it is opened.
struct Found {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  std::uint64_t size = 0;
};

Found look_at(const std::filesystem::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return {};
  return {data.dwFileAttributes,
          (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

// Where a folder stands at the name (a folder cannot be opened as a file).
std::error_code open_error(const std::filesystem::path& p, DWORD error) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FileFault::not_regular;
  return win_error(error);
}

/// An open file on disk and what stood at its name.
struct Opened {
  Handle handle;
  Found found;
};

// Opens `p` with CreateFileW as a file on disk: a folder, a device or a pipe
// is refused, and with `Links::no_follow` so is a link at the name. The name
// is looked at before the open and the open file asked only its type: under
// Wine a file that a reader holds open cannot be replaced, so a reader lets
// go of it as soon as it can.
std::expected<Opened, std::error_code> open_file(const std::filesystem::path& p, DWORD access,
                                                 DWORD disposition, Links links) {
  Opened o{Handle(), look_at(p)};
  const DWORD attributes = o.found.attributes;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && names_link(p);
    if (link && links == Links::no_follow) return std::unexpected(FileFault::link);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
      return std::unexpected(FileFault::not_regular);
    }
  }
  o.handle = Handle(CreateFileW(p.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!o.handle.valid()) return std::unexpected(open_error(p, GetLastError()));
  if (GetFileType(o.handle.get()) != FILE_TYPE_DISK) return std::unexpected(FileFault::not_regular);
  return o;
}

// The C stream of an open file.
std::expected<File, std::error_code> adopt(Handle h, int fd_flags, const char* mode) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), fd_flags | _O_BINARY);
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
  h.release();
  std::FILE* f = ::_fdopen(fd, mode);
  if (f == nullptr) {
    ::_close(fd);  // closes the handle too
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return File(f);
}

}  // namespace

namespace fs_platform {

std::expected<SizedFile, std::error_code> open_sized(const std::filesystem::path& p, Links links) {
  // Readers share deletion: a file open here never makes a writer's
  // replacement of it wait or fail where the system allows that.
  auto opened = open_file(p, GENERIC_READ, OPEN_EXISTING, links);
  if (!opened) return std::unexpected(opened.error());
  // The size seen at the name: the read stops at the cap all the same.
  const std::uint64_t size = opened->found.size;
  auto file = adopt(std::move(opened->handle), _O_RDONLY, "rb");
  if (!file) return std::unexpected(file.error());
  return SizedFile{std::move(*file), size};
}

std::expected<std::size_t, std::error_code> read_some(std::FILE* f, char* into, std::size_t n) {
  // The C runtime reads at most INT_MAX bytes at a time.
  const unsigned int want = static_cast<unsigned int>(std::min<std::size_t>(n, INT_MAX));
  const int got = ::_read(::_fileno(f), into, want);
  if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::error_code> write_some(std::FILE* f, const char* data,
                                                       std::size_t n) {
  // The C runtime writes at most INT_MAX bytes at a time.
  const unsigned int want = static_cast<unsigned int>(std::min<std::size_t>(n, INT_MAX));
  const int put = ::_write(::_fileno(f), data, want);
  if (put < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::size_t>(put);
}

}  // namespace fs_platform

std::expected<File, std::error_code> open_for_writing(const std::filesystem::path& p,
                                                      WriteMode mode, Links links) {
  auto opened = open_file(p, GENERIC_WRITE, OPEN_ALWAYS, links);
  if (!opened && opened.error() == FileFault::link) {
    // The link goes, its target stays as it is; the file is made anew, and
    // one that another writer made meanwhile is taken as it is.
    if (!DeleteFileW(p.c_str()) && !RemoveDirectoryW(p.c_str())) {
      return std::unexpected(win_error(GetLastError()));
    }
    opened = open_file(p, GENERIC_WRITE, CREATE_NEW, links);
    if (!opened && opened.error() == std::errc::file_exists) {
      opened = open_file(p, GENERIC_WRITE, OPEN_ALWAYS, links);
    }
  }
  if (!opened) return std::unexpected(opened.error());
  const HANDLE h = opened->handle.get();
  // Truncated only now that it is known to be a file on disk.
  if (mode == WriteMode::truncate && !SetEndOfFile(h)) {
    return std::unexpected(win_error(GetLastError()));
  }
  if (mode == WriteMode::append) {
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
  }
  return adopt(std::move(opened->handle),
               mode == WriteMode::append ? _O_WRONLY | _O_APPEND : _O_WRONLY,
               mode == WriteMode::append ? "ab" : "wb");
}

namespace fs_platform {

std::expected<void, std::error_code> writable_in_place(const std::filesystem::path& p) {
  auto opened = open_file(p, GENERIC_WRITE, OPEN_EXISTING, Links::follow);
  if (!opened) return std::unexpected(opened.error());
  // The read-only attribute refuses the open for writing, an administrator's
  // too; Wine lets root through, so it is looked at as well.
  if ((opened->found.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

}  // namespace fs_platform

std::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  DWORD error = 0;
  if (posix_replace(from, to, error)) return {};
  // Without POSIX semantics a reader that has the target open (another
  // program, or the C runtime's own open) makes the move fail until it closes
  // the file; so do two writers that replace the same target at once. Readers
  // here hold a file for one short read, so a few seconds is plenty.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    error = GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
  if (std::string_view(mode) != "rb") {
    const std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(p.c_str(), wmode.c_str());
  }
  // Readers share deletion: a file open here never makes a writer's
  // replacement of it (MoveFileExW over it) wait or fail, however often it is
  // read. The C runtime's own open does not share it.
  const HANDLE handle =
      CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? ENOENT
            : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                                                                               : EIO;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EIO;
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) ::_close(fd);  // closes the handle too
  return f;
}

}  // namespace vurn::util
