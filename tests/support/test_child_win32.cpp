#include <windows.h>

#include "support/test_child.h"
#include "util/wide.h"

namespace vurn::test {
namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  size_t backslashes = 0;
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

class WinChild final : public TestChild {
 public:
  WinChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WinChild() override {
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      wait();
    }
  }
  std::uint32_t pid() const override { return pid_; }
  int wait() override {
    if (process_ == nullptr) return -1;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

std::unique_ptr<TestChild> TestChild::start(const std::filesystem::path& exe,
                                            const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, exe.native());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, util::widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(pi.hProcess, pi.dwProcessId);
}

}  // namespace vurn::test
