// A link in a chain of processes for the ancestor-walk tests.
//
//   chain_helper OUT [NEXT ...]   appends "level <own pid>" to OUT, then runs
//                                 NEXT with OUT and the remaining NEXTs and
//                                 waits for it; the last link (no NEXT)
//                                 appends "result <get_parent_pid()>" or
//                                 "result none" instead.
//   chain_helper --sleep SECONDS [WORD ...]
//                                 sleeps, for liveness and kill tests; the
//                                 words only give it a command line to read.
//   chain_helper WORD ... --sleep SECONDS
//                                 the same, with the words first, so the
//                                 command line reads like another program's.
//
// Each NEXT is an executable path; copies of this program under other names
// (such as "claude-x") make links with those names.
#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/process_tree.h"

namespace {

bool append_line(const std::string& out, const std::string& line) {
  std::FILE* f = vurn::util::fopen_path(vurn::util::u8path(out), "ab");
  if (f == nullptr) return false;
  const std::string text = line + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Runs `args[0]` with `args` as its argument vector and returns its exit code.
int run_and_wait(const std::vector<std::string>& args) {
#ifdef _WIN32
  // The arguments are paths the test made: no quotes, no trailing backslash.
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "\"" : " \"") + a + "\"";
  std::wstring wline;
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  wline.assign(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wline.data(), n);
  const std::wstring exe = vurn::util::u8path(args[0]).native();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A Wine that starts many processes at once now and then fails a start
  // with ERROR_INTERNAL_ERROR; the next try goes through.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(exe.c_str(), wline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      std::fprintf(stderr, "chain_helper: cannot start %s: error %lu\n", args[0].c_str(), error);
      return 90;
    }
    std::fprintf(stderr, "chain_helper: %s did not start (error %lu); trying again\n",
                 args[0].c_str(), error);
    Sleep(100);
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 91;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 90;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || !WIFEXITED(status)) return 91;
  return WEXITSTATUS(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vurn::util::utf8_args(argc, argv);
  if (args.size() >= 3 && args[1] == "--sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[2])));
    return 0;
  }
  if (args.size() >= 4 && args[args.size() - 2] == "--sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args.back())));
    return 0;
  }
  if (args.size() < 2) {
    std::fputs("usage: chain_helper OUT [NEXT ...] | --sleep SECONDS\n", stderr);
    return 2;
  }
  const std::string& out = args[1];
  if (args.size() == 2) {
    const auto parent = vurn::util::get_parent_pid();
    return append_line(out, "result " + (parent ? std::to_string(*parent) : "none")) ? 0 : 3;
  }
  if (!append_line(out, "level " + std::to_string(vurn::util::current_pid()))) return 3;
  std::vector<std::string> next{args[2], out};
  next.insert(next.end(), args.begin() + 3, args.end());
  return run_and_wait(next);
}
