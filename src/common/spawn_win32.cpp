/*
 * Windows side of the spawn functions declared in common/spawn.h. Each spawn builds a command line
 * and an optional environment block, limits inheritance with a one-attribute handle list, and
 * starts the child with CreateProcessW. The capture spawn gives the child only the write ends of
 * two pipes and closes its own copies of them once the child exists. It then drains standard
 * output on a second thread and standard error on the calling thread, and waits for the exit code
 * after both end. The detached spawn hands over the NUL device and returns the process id without
 * waiting. The stdio spawn hands over duplicates of the caller's standard handles and waits.
 * AttributeList owns the attribute buffer, and its probe, init and set_handle_list must run in
 * that order.
 */
#include <windows.h>

#include <thread>

#include "common/spawn.h"
#include "util/die.h"
#include "util/wide.h"

namespace vurn::common {
namespace {

// These checks pin the structure sizes to the 64-bit layout, so a build for any other layout stops
// at compile time.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "x86-64 layout expected");
static_assert(sizeof(STARTUPINFOEXW) == 112, "x86-64 layout expected");
static_assert(sizeof(HANDLE[2]) == 16, "x86-64 layout expected");

constexpr DWORD kStillActive = 259;
constexpr DWORD kChunk = 4096;

// 259 (STILL_ACTIVE) cannot be told from a running process: it reads -1.
// A failed read leaves the code at 0.
std::int32_t read_exit_code(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (code == kStillActive) return -1;
  // Codes above 0x7FFFFFFF come out negative: 0xFFFFFFFF reads -1, the same value a code of 259
  // gives.
  return static_cast<std::int32_t>(code);
}

// A writable copy of a UTF-16 text, its NULs included.
std::vector<wchar_t> wide_buffer(const std::u16string& s) {
  // CreateProcessW may write into its command-line buffer, so it gets this mutable copy. Each
  // char16_t unit is copied one to one into a 16-bit wchar_t.
  return std::vector<wchar_t>(s.begin(), s.end());
}

// Return values are ignored, so a handle that fails to close goes unreported.
void close_all(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) CloseHandle(h);
}

// An attribute list of one attribute in its own buffer.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  // Deletes only a list that init set up. release clears the flag, so this destructor never
  // deletes a list a second time.
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  // The probe's own failure return is normal; only the size counts.
  bool probe() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    buffer_.resize(size);
    return true;
  }
  // Must follow probe, which sizes the buffer this call fills.
  bool init() {
    SIZE_T size = buffer_.size();
    initialised_ = InitializeProcThreadAttributeList(get(), 1, 0, &size) != 0;
    return initialised_;
  }
  // The attribute keeps a pointer to `handles` rather than a copy, so the array must stay alive
  // until CreateProcessW has run.
  bool set_handle_list(HANDLE* handles, std::size_t count) {
    return UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  void release() {
    if (initialised_) DeleteProcThreadAttributeList(get());
    initialised_ = false;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
};

}  // namespace

std::string drain_pipe(NativeHandle handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  // Closes the handle on every way out of the function, including when append throws.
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

EnvList current_environment() {
  EnvList env;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // The block is a run of NUL-terminated entries ended by an empty one, and the loop stops at that
  // empty entry.
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // Names may start with "=" (the per-drive current directories).
    const std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      env.emplace_back(util::narrow(entry), "");
    } else {
      env.emplace_back(util::narrow(entry.substr(0, eq)), util::narrow(entry.substr(eq + 1)));
    }
    // Steps past the entry and its terminating NUL to reach the next one.
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return env;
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

  AttributeList list;
  if (!list.probe()) {
    close_all({out_r, out_w, err_r, err_w});
    return std::unexpected("InitializeProcThreadAttributeList size probe failed");
  }
  if (!list.init()) {
    close_all({out_r, out_w, err_r, err_w});
    return std::unexpected("InitializeProcThreadAttributeList init failed");
  }
  // The array lives on this frame until after CreateProcessW, as set_handle_list requires.
  HANDLE inherit[2] = {out_w, err_w};
  if (!list.set_handle_list(inherit, 2)) {
    list.release();
    close_all({out_r, out_w, err_r, err_w});
    return std::unexpected("UpdateProcThreadAttribute failed");
  }

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;  // no standard input
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = list.get();

  std::vector<wchar_t> cmd = wide_buffer(build_command_line(exe, args));
  const std::optional<std::u16string> block = build_env_block(env);
  std::vector<wchar_t> env_buf;
  if (block) env_buf = wide_buffer(*block);

  DWORD flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // With no application name, the program is the first token of the command line, which
  // build_command_line wraps in quotes. TRUE lets inheritance happen, and the handle list narrows
  // it to the two write ends.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                      block ? env_buf.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                      &si.StartupInfo, &pi)) {
    list.release();
    close_all({out_r, out_w, err_r, err_w});
    return std::unexpected("CreateProcessW failed");
  }
  // The child holds its own copies: each pipe ends when the child closes its end.
  close_all({out_w, err_w});
  list.release();

  // Standard output drains on its own thread while this one drains standard
  // error, so a child filling either pipe never blocks.
  std::string out;
  std::thread drainer;
  try {
    // `out` is captured by reference and read only after join. The thread's own catch turns a
    // failed drain into empty output instead of an exception escaping the thread. drain_pipe
    // closes out_r.
    drainer = std::thread([&out, out_r] {
      try {
        out = drain_pipe(reinterpret_cast<NativeHandle>(out_r));
      } catch (...) {
        out.clear();
      }
    });
  } catch (...) {
    util::die("failed to spawn thread");
  }

  CapturedOutput result;
  // drain_pipe closes err_r, so after both drains no pipe handle is left open here.
  result.stderr_bytes = drain_pipe(reinterpret_cast<NativeHandle>(err_r));
  drainer.join();
  result.stdout_bytes = std::move(out);

  // Both pipes ending only means the child closed its write ends. A child can do that and keep
  // running, so the wait is still needed.
  WaitForSingleObject(pi.hProcess, INFINITE);
  result.exit_code = read_exit_code(pi.hProcess);
  close_all({pi.hProcess, pi.hThread});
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
  // Opened inheritable, for reading and writing, with shared access, so one handle can serve as
  // all three standard streams.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return std::unexpected("CreateFileW (NUL) failed");

  AttributeList list;
  if (!list.probe()) {
    CloseHandle(nul);
    return std::unexpected("InitializeProcThreadAttributeList size probe failed");
  }
  if (!list.init()) {
    CloseHandle(nul);
    return std::unexpected("InitializeProcThreadAttributeList init failed");
  }
  HANDLE inherit[1] = {nul};
  if (!list.set_handle_list(inherit, 1)) {
    list.release();
    CloseHandle(nul);
    return std::unexpected("UpdateProcThreadAttribute failed");
  }

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = list.get();

  std::vector<wchar_t> cmd = wide_buffer(build_command_line(exe, args));
  const std::optional<std::u16string> block = build_env_block(env);
  std::vector<wchar_t> env_buf;
  if (block) env_buf = wide_buffer(*block);

  // Same flags as the capture spawn, plus its own process group.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB |
                EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                                 block ? env_buf.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  // The child already holds its own copy of `nul` once creation succeeds, so this process closes
  // its handle on success and failure alike.
  list.release();
  CloseHandle(nul);
  if (!ok) return std::unexpected("CreateProcessW failed");
  // Closing these handles does not end the child; only its id is handed back.
  close_all({pi.hProcess, pi.hThread});
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

std::expected<std::int32_t, std::string> spawn_wait_inherit_stdio(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& env) {
  // Inheritable duplicates of the caller's standard handles, and only those,
  // reach the child.
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  // A standard handle that is missing or fails to duplicate stays INVALID_HANDLE_VALUE in the
  // child's start-up information.
  HANDLE std_handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  HANDLE inherit[3];
  std::size_t count = 0;
  for (int i = 0; i < 3; ++i) {
    const HANDLE h = GetStdHandle(ids[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    HANDLE dup = nullptr;
    // The handle list accepts only inheritable handles. The originals may not be inheritable, so
    // inheritable duplicates are made instead.
    if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      std_handles[i] = dup;
      inherit[count++] = dup;
    }
  }
  const auto close_dups = [&] {
    for (std::size_t i = 0; i < count; ++i) CloseHandle(inherit[i]);
  };

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  // Starts at the plain STARTUPINFOW size. Only when a handle list is used do the extended size,
  // the list and EXTENDED_STARTUPINFO_PRESENT get set, all together.
  si.StartupInfo.cb = sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];

  AttributeList list;
  DWORD flags = 0;
  if (count > 0) {
    // Any of the three steps failing gives this same error text.
    if (!list.probe() || !list.init() || !list.set_handle_list(inherit, count)) {
      list.release();
      close_dups();
      return std::unexpected("UpdateProcThreadAttribute failed");
    }
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::vector<wchar_t> cmd = wide_buffer(build_command_line(exe, args));
  const std::optional<std::u16string> block = build_env_block(env);
  std::vector<wchar_t> env_buf;
  if (block) {
    env_buf = wide_buffer(*block);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // Inheritance is switched on only together with a handle list. A caller with no usable standard
  // handles has count 0, so the child inherits nothing.
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE,
                                 flags, block ? env_buf.data() : nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  list.release();
  // The duplicates are closed whether creation succeeded or not; a started child holds its own
  // copies.
  close_dups();
  if (!ok) return std::unexpected("CreateProcessW failed");
  WaitForSingleObject(pi.hProcess, INFINITE);
  const std::int32_t code = read_exit_code(pi.hProcess);
  close_all({pi.hProcess, pi.hThread});
  return code;
}

}  // namespace vurn::common
