// Test helper: runs a program without the privileges that ignore file modes.
//   unprivileged <program> [args...]
// Started as root, it first becomes the user and group "nobody" (65534), so
// that a directory without write or search permission stops it as it stops
// any user; otherwise it runs the program as it is. The environment is kept.
// Exits 126 with a line on standard error when it cannot switch or start.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unprivileged <program> [args...]\n");
    return 126;
  }
  if (::geteuid() == 0) {
    constexpr gid_t kNobodyGroup = 65534;
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(kNobody) != 0) {
      std::fprintf(stderr, "unprivileged: cannot drop root: %s\n", std::strerror(errno));
      return 126;
    }
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "unprivileged: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 126;
}
