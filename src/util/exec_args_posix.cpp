/*
 * Builds the environment array a POSIX child gets and finds a program on PATH, all before any
 * fork; ChildEnvironment either holds copied "name=value" texts or hands back the live environ.
 */
#include "util/exec_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vurn::util {

ChildEnvironment::ChildEnvironment(const EnvList& env) : own_(!env.empty()) {
  for (const auto& [name, value] : env) strings_.add(name + "=" + value);
}

char** ChildEnvironment::array() { return own_ ? strings_.array() : environ; }

std::string resolve_program(const std::filesystem::path& program) {
  const std::string name = program.native();
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  // With PATH unset, /bin is searched first, then /usr/bin.
  const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string_view dir =
        std::string_view(path).substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty PATH entry, as in "/bin::/usr/bin" or a leading colon, means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // No directory held a regular file this process may execute, so the bare name is returned
    // unchanged.
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

}  // namespace vurn::util
