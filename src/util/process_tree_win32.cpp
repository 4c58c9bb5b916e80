/*
 * Builds the Windows process table from one Toolhelp snapshot of each process's parent id and
 * executable file name. The lookup answers a whole walk from that one snapshot, while liveness
 * checks and killing go through process handles.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string_view>

#include "util/process_tree.h"
#include "util/wide.h"

namespace vurn::util {

std::optional<ProcessTable> snapshot_processes() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  ProcessTable table;
  PROCESSENTRY32W entry;
  // The Toolhelp calls need dwSize set to the size of the structure, and it is set again before
  // each next call.
  entry.dwSize = sizeof entry;
  BOOL more = Process32FirstW(snap, &entry);
  while (more) {
    // The name ends at its first NUL, and never runs past the array.
    const std::wstring_view name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    // A process id listed twice: the later entry wins.
    table[entry.th32ProcessID] = ProcessEntry{entry.th32ParentProcessID, narrow(name)};
    entry.dwSize = sizeof entry;
    more = Process32NextW(snap, &entry);
  }
  CloseHandle(snap);
  return table;
}

// The table is moved into the lambda, so every lookup sees the processes as they were at this
// call, not as they run later.
std::optional<ProcessLookup> process_lookup() {
  auto table = snapshot_processes();
  if (!table) return std::nullopt;
  return ProcessLookup(
      [table = std::move(*table)](std::uint32_t pid) -> std::optional<ProcessEntry> {
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
      });
}

// A process that this one may not open counts as not alive.
bool is_process_alive(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

void kill_process(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return;
  (void)TerminateProcess(h, 1);
  CloseHandle(h);
}

}  // namespace vurn::util
