#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fs.h"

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

}  // namespace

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
