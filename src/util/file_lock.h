#pragma once
/// An exclusive lock between processes, held on a lock file for as long as a
/// `FileLock` lives. The operating system drops it when the holder ends, so a
/// process that dies while holding it blocks nobody afterwards. The lock file
/// itself is created when missing and never removed (removing it would let
/// two processes lock two different files of the same name).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace vurn::util {

class FileLock {
 public:
  /// Opens (creating when missing) the file at `path` and waits up to
  /// `timeout` for its exclusive lock. Fails with `std::errc::timed_out` when
  /// another holder keeps it that long, or with the error of the open.
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds timeout);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  /// Releases the lock and closes the file.
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  /// The descriptor (POSIX) or HANDLE (Windows) that holds the lock.
  std::intptr_t handle_ = kNone;
};

}  // namespace vurn::util
