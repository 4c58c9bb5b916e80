/*
 * POSIX process facts: the id from getpid, the executable from the /proc/self/exe link, and the
 * arguments taken as the bytes of argv.
 */
#include <signal.h>
#include <unistd.h>

#include "util/process.h"

namespace vurn::util {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Nothing to do here, because POSIX streams never translate line breaks.
void init_stdio() {}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vurn::util
