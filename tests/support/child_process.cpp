#include "support/child_process.h"

#include "util/env.h"
#include "util/path.h"

namespace vurn::test {

fs::path find_on_path(const std::string& name) {
  const auto path = util::env_utf8("PATH");
  if (!path) return {};
  const char sep = fs::path::preferred_separator == '\\' ? ';' : ':';
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(sep, start);
    if (end == std::string::npos) end = path->size();
    if (end > start) {
      const fs::path candidate = util::u8path(path->substr(start, end - start)) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace vurn::test
