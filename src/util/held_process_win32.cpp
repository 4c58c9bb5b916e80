/*
 * Keeps a process handle, opened by id, so the process can be waited for, asked to stop or
 * terminated while the object lives. The handle is stored as an integer with -1 meaning none;
 * moves pass it on and leave -1 behind, and the destructor and move assignment close whatever
 * handle is held.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "util/held_process.h"
#include "util/stop_signal.h"

namespace vurn::util {

std::optional<HeldProcess> HeldProcess::open(std::uint32_t pid) {
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  return HeldProcess(pid, reinterpret_cast<std::intptr_t>(h));
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(other.pid_), handle_(std::exchange(other.handle_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    pid_ = other.pid_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool HeldProcess::wait_ended(std::chrono::milliseconds limit) const {
  // A negative limit becomes 0, a single check; any limit at or above INFINITE is held one below
  // it, so no limit ever turns into an endless wait.
  const DWORD ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0;
}

// The held handle keeps the id from being given to another process, so the
// request by id reaches this one.
bool HeldProcess::request_stop() const { return send_stop_request(pid_); }

void HeldProcess::kill() const { (void)TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1); }

}  // namespace vurn::util
