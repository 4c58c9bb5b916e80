#include <windows.h>

#include "util/flush_file.h"

namespace vurn::util {

std::expected<void, std::error_code> flush_to_disk(const std::filesystem::path& p) {
  // FlushFileBuffers needs write access; the sharing lets readers and a later
  // replacement by rename go on meanwhile.
  const HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  const bool flushed = ::FlushFileBuffers(h) != 0;
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!flushed)
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  return {};
}

}  // namespace vurn::util
