#include <windows.h>

#include <initializer_list>

#include "support/os_probe.h"

namespace vurn::test {
namespace {

HANDLE as_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

LeakyPipe make_leaky_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return {};
  return {reinterpret_cast<Handle>(r), reinterpret_cast<Handle>(w)};
}

void close_handle(Handle h) { CloseHandle(as_handle(h)); }

bool reads_eof(Handle read_end) {
  char c;
  DWORD n = 0;
  // A pipe whose writers are gone reports the end as a failed read.
  return !ReadFile(as_handle(read_end), &c, 1, &n, nullptr) || n == 0;
}

bool handle_is_open(Handle h) {
  DWORD flags = 0;
  return GetHandleInformation(as_handle(h), &flags) != 0;
}

int open_handle_count() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return static_cast<int>(n);
}

int extra_descriptor_count() { return -1; }

void prepare_to_crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Ending at once leaves the exception code as the exit code, as a crash
  // reported by the system does, without starting a debugger first.
  SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
}

bool process_alive(std::uint32_t pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return false;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  return alive;
}

bool leads_own_session() { return true; }

std::int64_t session_id() { return -1; }

bool std_streams_are_null() {
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(id);
    DWORD mode = 0;
    // NUL is a character device that is not a console.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR ||
        GetConsoleMode(h, &mode)) {
      return false;
    }
  }
  return true;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vurn::test
