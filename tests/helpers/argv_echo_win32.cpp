// Prints the arguments it was started with as two Windows parsers read them:
// the C runtime's own (__wgetmainargs) and CommandLineToArgvW; then the raw
// command line. Each argument is written as LENGTH:UTF-8 BYTES and a line break.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "util/process.h"
#include "util/wide.h"

extern "C" {
struct CrtStartupInfo {
  int newmode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                   CrtStartupInfo* info);
}

namespace {

void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void list(const char* title, int argc, wchar_t** argv) {
  put(std::string("[") + title + "]\n");
  for (int i = 0; i < argc; ++i) {
    const std::string arg = vurn::util::narrow(argv[i]);
    put(std::to_string(arg.size()) + ":" + arg + "\n");
  }
}

}  // namespace

int main() {
  vurn::util::init_stdio();
  int crt_argc = 0;
  wchar_t** crt_argv = nullptr;
  wchar_t** crt_env = nullptr;
  CrtStartupInfo info{0};
  if (__wgetmainargs(&crt_argc, &crt_argv, &crt_env, 0, &info) < 0) return 2;
  list("crt", crt_argc, crt_argv);

  int shell_argc = 0;
  wchar_t** shell_argv = CommandLineToArgvW(GetCommandLineW(), &shell_argc);
  if (shell_argv == nullptr) return 3;
  list("shell", shell_argc, shell_argv);
  LocalFree(shell_argv);

  put("[line]\n" + vurn::util::narrow(GetCommandLineW()) + "\n");
  std::fflush(stdout);
  return 0;
}
