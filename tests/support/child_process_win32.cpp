#include <windows.h>

#include "support/child_process.h"
#include "util/path.h"
#include "util/wide.h"

namespace vurn::test {
namespace {

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

int run_child(const fs::path& exe, const std::vector<std::string>& args) {
  std::wstring command = quote(exe.wstring());
  for (const auto& a : args) command += L" " + quote(util::widen(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The child inherits the standard streams; this function makes no
  // inheritable handle of its own, so concurrent calls cannot leak one
  // child's handles into another.
  const BOOL ok = CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &si, &pi);
  if (!ok) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace vurn::test
