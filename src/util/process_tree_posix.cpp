#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "util/proc_file.h"
#include "util/process_info.h"
#include "util/process_tree.h"

namespace vurn::util {
namespace {

std::optional<std::uint32_t> parse_pid(const char* text) {
  if (*text == '\0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// /proc/<pid>/stat is "pid (comm) state ppid ...". The name may itself hold
// blanks and parentheses, so it ends at the last ")".
bool parse_stat(const std::string& stat, ProcessEntry& entry) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  entry.exe_name = stat.substr(open + 1, close - open - 1);
  // After ")": a blank, the one-letter state, a blank, the parent id.
  size_t i = close + 1;
  if (i + 3 > stat.size() || stat[i] != ' ' || stat[i + 2] != ' ') return false;
  i += 3;
  std::uint64_t ppid = 0;
  const size_t start = i;
  while (i < stat.size() && stat[i] >= '0' && stat[i] <= '9') {
    ppid = ppid * 10 + static_cast<std::uint64_t>(stat[i] - '0');
    if (ppid > 0xFFFFFFFFull) return false;
    ++i;
  }
  if (i == start) return false;
  entry.parent_pid = static_cast<std::uint32_t>(ppid);
  return true;
}

// argv[0] of a process: its command line up to the first NUL.
std::string first_argument(std::uint32_t pid) {
  const auto cmdline = read_proc_file(pid, "cmdline");
  if (!cmdline) return {};
  return cmdline->substr(0, cmdline->find('\0'));
}

// The process `pid` from /proc; none when it ended or cannot be read.
std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  ProcessEntry entry;
  const auto stat = read_proc_file(pid, "stat");
  if (!stat || !parse_stat(*stat, entry)) return std::nullopt;
  // The process name as the kernel keeps it, which follows the name the
  // program was started by (a link, a script) rather than the file the link
  // points at; a name cut at 15 bytes is completed from argv[0].
  if (entry.exe_name.size() == 15) {
    entry.exe_name = full_process_name(entry.exe_name, first_argument(pid));
  }
  return entry;
}

// kill() reads pid 0 as "my process group" and negative values as "that
// group" (-1: every process). Only ids that name one process may reach it.
bool signalable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

std::optional<ProcessTable> snapshot_processes() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  ProcessTable table;
  while (const dirent* e = ::readdir(proc)) {
    const auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    // A process that ended since the listing is simply left out.
    if (auto entry = read_entry(*pid)) table[*pid] = std::move(*entry);
  }
  ::closedir(proc);
  return table;
}

std::optional<ProcessLookup> process_lookup() {
  return ProcessLookup([](std::uint32_t pid) { return read_entry(pid); });
}

bool is_process_alive(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  // EPERM means the id is in use by a process of another user. Every process
  // whose id the perch records hold (listeners, Claude Code) runs as this
  // user, so such a process is not the one recorded: its id was reused. It
  // counts as not alive, as a process that cannot be queried does elsewhere.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void kill_process(std::uint32_t pid) {
  if (!signalable(pid)) return;
  (void)::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace vurn::util
