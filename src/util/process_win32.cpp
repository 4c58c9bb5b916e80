/*
 * Windows process facts: the id, the executable path from GetModuleFileNameW, binary standard
 * streams, and arguments taken from the wide command line.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include <shellapi.h>

#include "util/process.h"
#include "util/wide.h"

namespace vurn::util {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::filesystem::path current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A truncated path fills the buffer exactly, so only a shorter result is whole. Otherwise the
    // buffer doubles, from 260 to 520 and on.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

void init_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void ignore_broken_pipe() {}

}  // namespace vurn::util

namespace vurn::util {

std::vector<std::string> utf8_args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the wide command line cannot be split, argv is returned as given.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace vurn::util
