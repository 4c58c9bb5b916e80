#include <windows.h>

#include "support/streaming_child.h"
#include "util/wide.h"

namespace vurn::test {
namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

std::optional<PipedProcess> start_piped(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return std::nullopt;
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    CloseHandle(out_r);
    CloseHandle(out_w);
    return std::nullopt;
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  append_quoted(line, exe.native());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, util::widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  return PipedProcess{as_int(out_r), as_int(err_r), as_int(pi.hProcess), pi.dwProcessId};
}

std::size_t read_pipe(std::intptr_t end, char* buf, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(as_handle(end), buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

void close_pipe(std::intptr_t end) {
  if (end != -1 && end != 0) CloseHandle(as_handle(end));
}

void kill_piped(const PipedProcess& child) { TerminateProcess(as_handle(child.process), 137); }

int wait_piped(PipedProcess& child) {
  WaitForSingleObject(as_handle(child.process), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(as_handle(child.process), &code);
  CloseHandle(as_handle(child.process));
  child.process = -1;
  return static_cast<int>(code);
}

}  // namespace vurn::test
