#include <windows.h>

#include <cstdio>

#include "common/spawn.h"
#include "support/spawn_support.h"

namespace vurn::test {

std::optional<SpawnedChild> launch_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<ChildStdio>& stdio) {
  const std::u16string built = common::build_command_line(exe, args);
  std::vector<wchar_t> line(built.begin(), built.end());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE null_in = INVALID_HANDLE_VALUE;
  if (stdio) {
    if (stdio->in == -1) {
      SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
      null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = stdio->in == -1 ? null_in : reinterpret_cast<HANDLE>(stdio->in);
    si.hStdOutput = reinterpret_cast<HANDLE>(stdio->out);
    si.hStdError = reinterpret_cast<HANDLE>(stdio->err);
  }
  PROCESS_INFORMATION pi{};
  // Under Wine a start now and then fails on a busy machine and succeeds when
  // tried again; a test is about what the child does, so a failed start is
  // tried a few times before it counts, and each failure is reported.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, stdio ? TRUE : FALSE,
                             stdio ? CREATE_NO_WINDOW : 0, nullptr, nullptr, &si, &pi);
    if (!started) {
      std::fprintf(stderr, "test child start failed (error %lu): %ls\n", GetLastError(),
                   exe.c_str());
    }
  }
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) return std::nullopt;
  CloseHandle(pi.hThread);
  return SpawnedChild{reinterpret_cast<std::intptr_t>(pi.hProcess), pi.dwProcessId};
}

}  // namespace vurn::test
