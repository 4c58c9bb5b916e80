// Test helper: takes the lock of a lock file and keeps it until it is killed.
//   lock_holder <lock-file> <ready-file>
// Writes <ready-file> once the lock is held. Exits 1 when the lock cannot be had.
#include <chrono>
#include <cstdio>
#include <thread>

#include "util/file_lock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

int main(int argc, char** argv) {
  using namespace vurn;
  util::init_stdio();
  const auto args = util::utf8_args(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: lock_holder <lock-file> <ready-file>\n");
    return 1;
  }
  auto lock = util::FileLock::acquire(util::u8path(args[1]), std::chrono::seconds(30));
  if (!lock || !util::touch_file(util::u8path(args[2]))) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
