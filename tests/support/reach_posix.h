// Whether the tests that run vurn as "nobody" can: run as root, they hand
// vurn to that user, who reaches a folder only through folders that everyone
// may search (a TMPDIR or a checkout below a 0700 folder is out of its reach).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "util/path.h"

namespace vurn::test {

/// Why "nobody" cannot reach one of `folders` when the tests run as root;
/// nothing when it can, or when the tests do not run as root.
inline std::optional<std::string> unreachable_as_nobody(
    std::initializer_list<std::filesystem::path> folders) {
  if (::geteuid() != 0) return std::nullopt;
  for (const std::filesystem::path& start : folders) {
    for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
      struct stat st{};
      if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
        return "run as nobody, vurn cannot reach " + util::to_utf8(start) + ": " +
               util::to_utf8(dir) + " may be searched by its owner and group only";
      }
      if (dir == dir.parent_path()) break;
    }
  }
  return std::nullopt;
}

}  // namespace vurn::test
