/*
 * Windows side of the piped-child helpers. start_piped creates two anonymous pipes and lets only
 * their write ends be inherited. It launches the child with -1 for input and those write ends,
 * then closes its own copies of the write ends. The read ends and the process handle go into
 * PipedProcess. read_pipe treats any failed ReadFile as 0 bytes, which includes the broken-pipe
 * failure that follows the child closing its end.
 */
#include <windows.h>

#include "support/spawn_support.h"
#include "support/streaming_child.h"

namespace vurn::test {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

std::optional<PipedProcess> start_piped(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  // bInheritHandle is TRUE, so both ends of each pipe start out inheritable.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return std::nullopt;
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    CloseHandle(out_r);
    CloseHandle(out_w);
    return std::nullopt;
  }
  // The read ends lose inheritance so the child does not hold them. Only the write ends should
  // reach it.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

  const auto started = launch_child(exe, args, ChildStdio{-1, as_int(out_w), as_int(err_w)});
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return std::nullopt;
  }
  return PipedProcess{as_int(out_r), as_int(err_r), started->process, started->pid};
}

std::size_t read_pipe(std::intptr_t end, char* buf, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(as_handle(end), buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

void close_pipe(std::intptr_t end) {
  // Both -1 and 0 mean no handle here, so neither is passed to CloseHandle.
  if (end != -1 && end != 0) CloseHandle(as_handle(end));
}

void kill_piped(const PipedProcess& child) { TerminateProcess(as_handle(child.process), 137); }

int wait_piped(PipedProcess& child) {
  WaitForSingleObject(as_handle(child.process), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(as_handle(child.process), &code);
  // The process handle is released after the exit code is read, and the field is set to -1 so it
  // no longer names an open handle.
  CloseHandle(as_handle(child.process));
  child.process = -1;
  return static_cast<int>(code);
}

}  // namespace vurn::test
