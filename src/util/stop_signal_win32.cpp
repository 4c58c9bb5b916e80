#include <windows.h>

#include <atomic>
#include <string>

#include "util/stop_signal.h"

namespace vurn::util {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<HANDLE> g_stop_event{nullptr};

// The name of a process's stop event, in this session's namespace.
std::wstring stop_event_name(std::uint32_t pid) {
  return L"Local\\vurn-stop-" + std::to_wstring(pid);
}

BOOL WINAPI on_console_event(DWORD event) {
  g_stop.store(true);
  // For a closing console or a logoff the system ends the process once the
  // handler returns; give the loop (which wakes within its wait cap) a moment
  // to release what it holds first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(1500);
  }
  return TRUE;
}

}  // namespace

void catch_stop_requests() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // A process without a console of its own (started detached, or by a host
  // that gives it none) gets no console events; other processes ask it to
  // stop through this event instead. Manual reset: once set, it stays set.
  if (g_stop_event.load() == nullptr) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
    if (ev != nullptr) {
      SetHandleInformation(ev, HANDLE_FLAG_INHERIT, 0);
      HANDLE none = nullptr;
      if (!g_stop_event.compare_exchange_strong(none, ev)) CloseHandle(ev);
    }
  }
}

bool stop_requested() {
  if (g_stop.load()) return true;
  const HANDLE ev = g_stop_event.load();
  return ev != nullptr && WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
}

bool send_stop_request(std::uint32_t pid) {
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str());
  if (ev == nullptr) return false;
  const bool set = SetEvent(ev) != 0;
  CloseHandle(ev);
  return set;
}

}  // namespace vurn::util
