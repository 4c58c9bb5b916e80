/*
 * Takes LockFile's lock on Windows: the file is opened or created with every sharing mode, so
 * other processes can open it too, and an exclusive lock on its first byte is tried every 5 ms
 * until it is taken, another error occurs or the deadline passes; release unlocks that byte, then
 * closes the handle.
 */
#include <windows.h>

#include <thread>

#include "util/lock_file.h"

namespace vurn::util {

std::expected<LockFile, std::error_code> LockFile::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds timeout) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED at{};
    // The zeroed OVERLAPPED puts the one-byte range at offset 0, and LOCKFILE_FAIL_IMMEDIATELY
    // makes the call return at once when another holder has it.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return LockFile(reinterpret_cast<std::intptr_t>(h));
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
    }
    // Checked after a try, so a zero timeout still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LockFile::release() noexcept {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = kNone;
}

}  // namespace vurn::util
