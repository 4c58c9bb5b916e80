/*
 * Windows TestChild, holding the process handle and id. A non-null handle means the child has not
 * been waited for. wait blocks, reads the exit code, and closes and nulls the handle. The
 * destructor terminates and waits on a child that is still held.
 */
#include <windows.h>

#include "support/spawn_support.h"
#include "support/test_child.h"

namespace vurn::test {
namespace {

class WinChild final : public TestChild {
 public:
  WinChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WinChild() override {
    if (process_ != nullptr) {
      // A child ended here exits with code 1, not the 128 + N that a POSIX signal death gives.
      TerminateProcess(process_, 1);
      wait();
    }
  }
  std::uint32_t pid() const override { return pid_; }
  int wait() override {
    if (process_ == nullptr) return -1;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    // The code is read only after the wait returns, so it is final and not the still-running
    // value.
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
  const auto started = launch_child(exe, args, std::nullopt);
  if (!started) return nullptr;
  return std::make_unique<WinChild>(reinterpret_cast<HANDLE>(started->process), started->pid);
}

}  // namespace vurn::test
