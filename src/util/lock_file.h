#pragma once
/// An exclusive lock between processes, held on a lock file for as long as a
/// `LockFile` lives. The system drops it when the holder ends, so a holder
/// that dies blocks nobody afterwards. The file is created when missing and
/// never removed (removing it would let two processes lock two different
/// files of the same name).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace vurn::util {

class LockFile {
 public:
  /// Opens (creating when missing) the file at `path` and waits up to
  /// `timeout` for its exclusive lock. Fails with `std::errc::timed_out` when
  /// another holder keeps it that long, or with the error of the open.
  static std::expected<LockFile, std::error_code> acquire(const std::filesystem::path& path,
                                                          std::chrono::milliseconds timeout);

  LockFile(LockFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  LockFile& operator=(LockFile&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  /// Releases the lock and closes the file.
  ~LockFile() { release(); }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit LockFile(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  /// The descriptor (POSIX) or HANDLE (Windows) that holds the lock.
  std::intptr_t handle_ = kNone;
};

}  // namespace vurn::util
