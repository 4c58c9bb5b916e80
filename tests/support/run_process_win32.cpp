#include <windows.h>

#include <algorithm>
#include <thread>

#include "support/run_process.h"
#include "util/wide.h"

namespace vurn::test {
namespace {

/// Appends `arg` quoted so the child's C runtime splits it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

/// A pipe whose `child` end is inheritable and whose `parent` end is not.
bool make_pipe(HANDLE& parent, HANDLE& child, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  parent = child_reads ? w : r;
  child = child_reads ? r : w;
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void drain(HANDLE h, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::string& input) {
  ProcessResult result;
  HANDLE in_parent = nullptr, in_child = nullptr;
  HANDLE out_parent = nullptr, out_child = nullptr;
  HANDLE err_parent = nullptr, err_child = nullptr;
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false) ||
      !make_pipe(err_parent, err_child, false)) {
    for (HANDLE* h : {&in_parent, &in_child, &out_parent, &out_child, &err_parent, &err_child}) {
      close_handle(*h);
    }
    return result;
  }

  const std::wstring program = exe.wstring();
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(line, util::widen(a));
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_child;
  si.hStdOutput = out_child;
  si.hStdError = err_child;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  close_handle(in_child);
  close_handle(out_child);
  close_handle(err_child);
  if (!started) {
    close_handle(in_parent);
    close_handle(out_parent);
    close_handle(err_parent);
    return result;
  }
  CloseHandle(pi.hThread);

  // Feed the input and drain both outputs at once, so no pipe can fill up
  // while we wait on another.
  std::thread feeder([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
      if (!WriteFile(in_parent, input.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    close_handle(in_parent);
  });
  std::thread err_reader([&] { drain(err_parent, result.err); });
  drain(out_parent, result.out);
  err_reader.join();
  feeder.join();
  close_handle(out_parent);
  close_handle(err_parent);

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  return result;
}

}  // namespace vurn::test
