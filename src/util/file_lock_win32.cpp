/*
 * Takes the FileLock on Windows as an exclusive lock on the file's first byte, polled with growing
 * pauses until a deadline, and drops it by unlocking that byte and closing the handle.
 */
#include <windows.h>

#include <algorithm>
#include <thread>

#include "util/file_lock.h"

namespace vurn::util {
namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds timeout) {
  // Every kind of sharing: the lock is the byte range below, not the open.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS creates a missing lock file; a failed open returns here with no handle to close.
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // Owned from here, so each failing return below closes the handle through the destructor.
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pauses double from 1 ms and stop growing at 20: 1, 2, 4, 8, 16, 20, 20, and so on.
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return lock;
    }
    const DWORD err = ::GetLastError();
    // Only a lock held elsewhere or a pending request is tried again; any other error is returned
    // at once.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(pause);
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  handle_ = kNone;
}

}  // namespace vurn::util
