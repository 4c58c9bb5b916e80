#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/process.h"
#include "util/replace_file.h"

namespace vurn::util {
namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

bool busy(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

}  // namespace

std::expected<void, std::error_code> rename_over(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // A reader that has the file open without delete sharing makes the
  // replacement fail for as long as it reads; readers are brief.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      return {};
    }
    error = ::GetLastError();
    if (!busy(error)) break;
  }
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (!busy(error) || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
  }

  // A running executable (or a read-only file) cannot be replaced, but it can
  // be renamed: move it aside, move the new file in, and put the old one back
  // when that fails. The old file is deleted when nothing runs it any more.
  std::wstring aside = to.native() + L".old-" + std::to_wstring(current_pid()) + L"-" +
                       std::to_wstring(::GetTickCount64());
  if (::MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    return std::unexpected(last_error());
  }
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    const std::error_code failed = last_error();
    ::MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    return std::unexpected(failed);
  }
  ::SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(aside.c_str());
  return {};
}

}  // namespace vurn::util
