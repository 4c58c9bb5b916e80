// Test helper: holds an exclusive lock until it is killed.
//   lock_holder <lock-file> <ready-file>
// Takes the lock on <lock-file>, creates <ready-file>, then sleeps.
#include <chrono>
#include <cstdio>
#include <thread>

#include "util/fs.h"
#include "util/lock_file.h"
#include "util/path.h"

int main(int argc, char** argv) {
  using namespace vurn;
  if (argc != 3) {
    std::fprintf(stderr, "usage: lock_holder <lock-file> <ready-file>\n");
    return 2;
  }
  auto lock = util::LockFile::acquire(util::u8path(argv[1]), std::chrono::seconds(60));
  if (!lock) {
    std::fprintf(stderr, "lock_holder: %s\n", lock.error().message().c_str());
    return 1;
  }
  if (!util::touch_file(util::u8path(argv[2]))) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
