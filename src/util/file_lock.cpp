/*
 * Move assignment releases any lock already held before taking over the other's handle, leaving
 * that one empty.
 */
#include "util/file_lock.h"

namespace vurn::util {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace vurn::util
