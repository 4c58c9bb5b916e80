#include <windows.h>

#include <thread>

#include "util/create_process.h"
#include "util/spawn.h"
#include "util/wide.h"

namespace vurn::util {
namespace {

static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "x86-64 layout expected");
static_assert(sizeof(HANDLE[2]) == 16, "x86-64 layout expected");

constexpr DWORD kChunk = 4096;

void close_all(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) CloseHandle(h);
}

}  // namespace

std::string drain_pipe(NativeHandle handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  std::string out;
  char buf[kChunk];
  DWORD n = 0;
  // The end of a pipe reports as a failure once the writer has closed.
  while (ReadFile(h, buf, kChunk, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env,
    const std::filesystem::path& cwd) {
  // Both pipes are created inheritable; only the write ends may reach the
  // child, and the handle list below names exactly those two.
  SECURITY_ATTRIBUTES sa;
  ZeroMemory(&sa, sizeof sa);
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;

  HANDLE out_r = nullptr, out_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return std::unexpected("CreatePipe (stdout) failed");
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);

  HANDLE err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    close_all({out_r, out_w});
    return std::unexpected("CreatePipe (stderr) failed");
  }
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

  // No standard input; the handle list holds the two write ends, standard
  // output first. The attribute list is deleted before the call returns.
  const auto started = create_process({
      .program = exe,
      .args = args,
      .env = env,
      .std_in = INVALID_HANDLE_VALUE,
      .std_out = out_w,
      .std_err = err_w,
      .inherit = {out_w, err_w},
      .flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB,
      .cwd = cwd.empty() ? nullptr : &cwd,
  });
  if (!started) {
    close_all({out_r, out_w, err_r, err_w});
    return std::unexpected(std::string(fault_text(started.error())));
  }
  // The child holds its own copies: each pipe ends when the child closes its end.
  close_all({out_w, err_w});
  const HANDLE process = started->process;

  // Standard output drains on its own thread while this one drains standard
  // error, so a child filling either pipe never blocks.
  std::string out;
  std::thread drainer;
  try {
    drainer = std::thread([&out, out_r] {
      try {
        out = drain_pipe(reinterpret_cast<NativeHandle>(out_r));
      } catch (...) {
        out.clear();
      }
    });
  } catch (...) {
    // Without the second drain the child could block on a full pipe: close
    // both read ends (its writes fail from now on), let it end, and report.
    close_all({out_r, err_r});
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    return std::unexpected("failed to spawn thread");
  }

  CapturedOutput result;
  result.stderr_bytes = drain_pipe(reinterpret_cast<NativeHandle>(err_r));
  drainer.join();
  result.stdout_bytes = std::move(out);

  WaitForSingleObject(process, INFINITE);
  result.exit_code = exit_code_of(process);
  CloseHandle(process);
  return result;
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  // The one handle the child inherits is the null device, given as all three
  // standard streams. It gets a console of its own without a window and its
  // own process group, and leaves the caller's job, so neither closing the
  // caller's console nor ending the caller's job takes it down.
  SECURITY_ATTRIBUTES sa;
  ZeroMemory(&sa, sizeof sa);
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return std::unexpected("CreateFileW (NUL) failed");

  const auto started = create_process({
      .program = exe,
      .args = args,
      .env = env,
      .std_in = nul,
      .std_out = nul,
      .std_err = nul,
      .inherit = {nul},
      .flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
      .cwd = nullptr,
  });
  CloseHandle(nul);
  if (!started) return std::unexpected(std::string(fault_text(started.error())));
  CloseHandle(started->process);
  return started->pid;
}

std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  // Inheritable duplicates of the caller's standard handles, and only those,
  // reach the child.
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE std_handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  std::vector<void*> inherit;
  for (int i = 0; i < 3; ++i) {
    const HANDLE h = GetStdHandle(ids[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    HANDLE dup = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      std_handles[i] = dup;
      inherit.push_back(dup);
    }
  }

  const auto started = create_process({
      .program = exe,
      .args = args,
      .env = env,
      .std_in = std_handles[0],
      .std_out = std_handles[1],
      .std_err = std_handles[2],
      .inherit = inherit,
      .flags = 0,
      .cwd = nullptr,
  });
  for (void* dup : inherit) CloseHandle(dup);
  if (!started) {
    return std::unexpected(started.error() == CreateProcessFault::create
                               ? "CreateProcessW failed"
                               : "UpdateProcThreadAttribute failed");
  }
  WaitForSingleObject(started->process, INFINITE);
  const std::int32_t code = exit_code_of(started->process);
  CloseHandle(started->process);
  return code;
}

}  // namespace vurn::util
