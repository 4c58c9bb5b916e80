/*
 * Runs a child to completion on Windows through three anonymous pipes and collects its output and
 * exit code. The child's pipe ends are closed here right after the start, so the parent's reads
 * end once the child lets go of its ends. The input is written on a feeder thread and stderr
 * drained on a second thread while this thread drains stdout, so no pipe fills up while another is
 * waited on; the exit code is read only after all three are done.
 */
#include <windows.h>

#include <algorithm>
#include <thread>

#include "support/run_process.h"
#include "support/spawn_support.h"

namespace vurn::test {
namespace {

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

/// A pipe whose `child` end is inheritable and whose `parent` end is not.
bool make_pipe(HANDLE& parent, HANDLE& child, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  parent = child_reads ? w : r;
  child = child_reads ? r : w;
  // Only the parent end loses inheritance, so a child started later cannot hold this pipe open and
  // hold back its end of file.
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Reads until ReadFile fails or returns zero bytes, as when every write end has been closed.
void drain(HANDLE h, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::string& input, bool read_stdout) {
  ProcessResult result;
  HANDLE in_parent = nullptr, in_child = nullptr;
  HANDLE out_parent = nullptr, out_child = nullptr;
  HANDLE err_parent = nullptr, err_child = nullptr;
  if (!make_pipe(in_parent, in_child, true) || !make_pipe(out_parent, out_child, false) ||
      !make_pipe(err_parent, err_child, false)) {
    for (HANDLE* h : {&in_parent, &in_child, &out_parent, &out_child, &err_parent, &err_child}) {
      close_handle(*h);
    }
    return result;
  }

  const auto as_int = [](HANDLE h) { return reinterpret_cast<std::intptr_t>(h); };
  const auto started =
      launch_child(exe, args, ChildStdio{as_int(in_child), as_int(out_child), as_int(err_child)});
  close_handle(in_child);
  close_handle(out_child);
  close_handle(err_child);
  if (!started) {
    close_handle(in_parent);
    close_handle(out_parent);
    close_handle(err_parent);
    return result;
  }
  const HANDLE process = reinterpret_cast<HANDLE>(started->process);
  // With no reader of stdout, closing the parent end makes the child's writes there fail.
  if (!read_stdout) close_handle(out_parent);

  // Feed the input and drain both outputs at once, so no pipe can fill up
  // while we wait on another.
  std::thread feeder([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      DWORD n = 0;
      // Each write is capped at 64 KiB so the size fits a DWORD; a failed write, as when the child
      // has closed its input, ends feeding early.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
      if (!WriteFile(in_parent, input.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    // Closing the write end lets the child see end of input.
    close_handle(in_parent);
  });
  std::thread err_reader([&] { drain(err_parent, result.err); });
  if (out_parent != nullptr) drain(out_parent, result.out);
  err_reader.join();
  feeder.join();
  close_handle(out_parent);
  close_handle(err_parent);

  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code)) result.exit_code = static_cast<int>(code);
  CloseHandle(process);
  return result;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::string& input) {
  return run(exe, args, input, true);
}

ProcessResult run_process_unread(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args, const std::string& input) {
  return run(exe, args, input, false);
}

}  // namespace vurn::test
