#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "util/create_process.h"
#include "util/env.h"
#include "util/path.h"
#include "util/program_search.h"
#include "util/wide.h"

namespace vurn::util {
namespace {

static_assert(sizeof(STARTUPINFOEXW) == 112, "x86-64 layout expected");

// An attribute list of one attribute in its own buffer.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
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
  bool init() {
    SIZE_T size = buffer_.size();
    initialised_ = InitializeProcThreadAttributeList(get(), 1, 0, &size) != 0;
    return initialised_;
  }
  // The handles must stay where they are until the process is created.
  bool set_handle_list(HANDLE* handles, std::size_t count) {
    return UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
};

bool is_plain_file(const std::filesystem::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a start runs: one named without a folder is found on PATH
// alone, never in the current directory or the caller's own folder (where
// CreateProcessW would look first); nothing when PATH names none.
std::optional<std::filesystem::path> program_to_run(const std::filesystem::path& program) {
  const std::string name = to_utf8(program);
  if (!is_bare_program_name(name)) return program;
  return find_on_search_path(name, env_utf8("PATH").value_or(""), env_utf8("PATHEXT").value_or(""),
                             is_plain_file);
}

constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryPauseMs = 50;

}  // namespace

std::string_view fault_text(CreateProcessFault fault) {
  switch (fault) {
    case CreateProcessFault::list_size_probe:
      return "InitializeProcThreadAttributeList size probe failed";
    case CreateProcessFault::list_init: return "InitializeProcThreadAttributeList init failed";
    case CreateProcessFault::list_update: return "UpdateProcThreadAttribute failed";
    case CreateProcessFault::create: break;
  }
  return "CreateProcessW failed";
}

std::expected<LaunchedProcess, CreateProcessFault> create_process(const ProcessLaunch& launch) {
  // A handle named twice would make the list invalid.
  std::vector<HANDLE> inherit;
  for (void* h : launch.inherit) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = launch.std_in;
  si.StartupInfo.hStdOutput = launch.std_out;
  si.StartupInfo.hStdError = launch.std_err;

  DWORD flags = launch.flags;
  AttributeList list;
  if (!inherit.empty()) {
    if (!list.probe()) return std::unexpected(CreateProcessFault::list_size_probe);
    if (!list.init()) return std::unexpected(CreateProcessFault::list_init);
    if (!list.set_handle_list(inherit.data(), inherit.size())) {
      return std::unexpected(CreateProcessFault::list_update);
    }
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  const auto program = program_to_run(launch.program);
  if (!program) return std::unexpected(CreateProcessFault::create);
  // Named in full, so the system searches nowhere.
  const bool found = *program != launch.program;
  std::wstring cmd = wide_units(build_command_line(*program, launch.args));
  const std::optional<std::u16string> block = build_env_block(launch.env);
  std::wstring env_buf;
  if (block) {
    env_buf = wide_units(*block);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // Only the handles in the list are inherited, so inheriting is switched on
  // exactly when there is a list.
  // A Wine that starts many processes at once now and then fails a start
  // with ERROR_INTERNAL_ERROR, having started nothing; the next try goes
  // through.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(found ? program->c_str() : nullptr, cmd.data(), nullptr, nullptr,
                       inherit.empty() ? FALSE : TRUE, flags, block ? env_buf.data() : nullptr,
                       launch.cwd != nullptr ? launch.cwd->c_str() : nullptr, &si.StartupInfo,
                       &pi)) {
      break;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      return std::unexpected(CreateProcessFault::create);
    }
    Sleep(kStartRetryPauseMs);
  }
  CloseHandle(pi.hThread);
  return LaunchedProcess{pi.hProcess, static_cast<std::uint32_t>(pi.dwProcessId)};
}

std::int32_t exit_code_of(void* process) {
  constexpr DWORD kStillActive = 259;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (code == kStillActive) return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace vurn::util
