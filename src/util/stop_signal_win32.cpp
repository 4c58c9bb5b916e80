#include <windows.h>

#include <atomic>

#include "util/stop_signal.h"

namespace vurn::util {
namespace {

std::atomic<bool> g_stop{false};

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

void catch_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return g_stop.load(); }

}  // namespace vurn::util
