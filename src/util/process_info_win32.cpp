#include <windows.h>
#include <winternl.h>

#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/process_info.h"
#include "util/wide.h"

namespace vurn::util {
namespace {

// The process's handle, closed when it goes out of scope.
class ProcessHandle {
 public:
  ProcessHandle(std::uint32_t pid, DWORD access) : h_(OpenProcess(access, FALSE, pid)) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformationProcess query_function() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
}

// Windows 8.1 and later answer the command line of another process directly
// (information class 60), given only the right of limited query.
std::optional<std::wstring> command_line_by_query(QueryInformationProcess query,
                                                  std::uint32_t pid) {
  constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  ProcessHandle process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  std::vector<std::byte> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status = query(process.get(), kCommandLineInformation, buf.data(),
                                  static_cast<ULONG>(buf.size()), &needed);
    if (status >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
      if (text->Buffer == nullptr) return std::wstring();
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    // Too small a buffer reports the size it needs.
    if (needed <= buf.size()) return std::nullopt;
    buf.resize(needed);
  }
  return std::nullopt;
}

// Reads `size` bytes at `at` in another process, all or nothing.
bool read_memory(HANDLE process, const void* at, void* into, SIZE_T size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, at, into, size, &got) && got == size;
}

// Where another process's parameter block stands in its memory, found
// through its process environment block; null where it cannot be read.
const void* parameters_address(QueryInformationProcess query, HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return nullptr;
  }
  PEB peb{};
  if (!read_memory(process, basic.PebBaseAddress, &peb, sizeof peb)) return nullptr;
  return peb.ProcessParameters;
}

// Earlier systems and Wine (which answers class 60 only for the calling
// process): read the command line out of the process's parameter
// block through its process environment block.
std::optional<std::wstring> command_line_from_peb(QueryInformationProcess query,
                                                  std::uint32_t pid) {
  ProcessHandle process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) return std::nullopt;
  const void* at = parameters_address(query, process.get());
  if (at == nullptr) return std::nullopt;
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!read_memory(process.get(), at, &params, sizeof params)) return std::nullopt;
  std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !read_memory(process.get(), params.CommandLine.Buffer, text.data(),
                                    params.CommandLine.Length)) {
    return std::nullopt;
  }
  return text;
}

// The environment block of another process, read out of its parameter
// block: the pointer that follows the command line there (on 64-bit
// Windows at offset 0x80, right after `CommandLine`), then the block itself
// page by page until its closing pair of NULs.
std::optional<std::wstring> environment_block(QueryInformationProcess query, std::uint32_t pid) {
  ProcessHandle process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) return std::nullopt;
  const void* head = parameters_address(query, process.get());
  if (head == nullptr) return std::nullopt;
  struct ParametersHead {
    RTL_USER_PROCESS_PARAMETERS known;
    PVOID environment;
  } params{};
  if (!read_memory(process.get(), head, &params, sizeof params) || params.environment == nullptr) {
    return std::nullopt;
  }
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kLimit = 1 << 20;
  std::wstring block;
  auto* at = static_cast<const char*>(params.environment);
  // Up to the end of the first page, then whole pages: a read never crosses
  // into a page that may not be mapped.
  std::size_t chunk = kPage - (reinterpret_cast<std::uintptr_t>(at) % kPage);
  while (block.size() * sizeof(wchar_t) < kLimit) {
    std::wstring part(chunk / sizeof(wchar_t), L'\0');
    if (!read_memory(process.get(), at, part.data(), part.size() * sizeof(wchar_t))) {
      return std::nullopt;
    }
    block += part;
    if (const auto end = block.find(std::wstring_view(L"\0\0", 2)); end != std::wstring::npos) {
      block.resize(end + 1);
      return block;
    }
    at += chunk;
    chunk = kPage;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> process_environment(std::uint32_t pid) {
  const QueryInformationProcess query = query_function();
  if (query == nullptr) return std::nullopt;
  const auto block = environment_block(query, pid);
  if (!block) return std::nullopt;
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < block->size();) {
    const std::size_t end = block->find(L'\0', at);
    if (end == at || end == std::wstring::npos) break;
    entries.push_back(narrow(std::wstring_view(*block).substr(at, end - at)));
    at = end + 1;
  }
  return entries;
}

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
  const QueryInformationProcess query = query_function();
  if (query == nullptr) return std::nullopt;
  auto line = command_line_by_query(query, pid);
  if (!line) line = command_line_from_peb(query, pid);
  // CommandLineToArgvW answers an empty line with the caller's own path.
  if (!line || line->empty()) return std::nullopt;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line->c_str(), &count);
  if (words == nullptr) return std::nullopt;
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(words[i]));
  LocalFree(words);
  return args;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  ProcessHandle process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
      path.resize(size);
      const size_t sep = path.find_last_of(L"\\/");
      return narrow(sep == std::wstring::npos ? std::wstring_view(path)
                                              : std::wstring_view(path).substr(sep + 1));
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    path.resize(path.size() * 2);
  }
  return std::nullopt;
}

}  // namespace vurn::util
