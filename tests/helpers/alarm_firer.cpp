// Test helper: the alarm step of a live Self's poll, run on its own.
//   alarm_firer <self-id> <stop-file> <ready-file>
// Writes <ready-file>, then runs the step (reload, fire into the Self's spool,
// write the rest back) every few milliseconds until <stop-file> appears, and
// once more after that.
#include <chrono>
#include <cstdio>
#include <thread>

#include "alarms/firing.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

int main(int argc, char** argv) {
  using namespace vurn;
  util::init_stdio();
  const auto args = util::utf8_args(argc, argv);
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: alarm_firer <self-id> <stop-file> <ready-file>\n");
    return 1;
  }
  alarms::SelfAlarms alarms(args[1]);
  alarms.step();
  if (!util::touch_file(util::u8path(args[3]))) return 1;
  const auto stop = util::u8path(args[2]);
  for (bool last = false; !last;) {
    last = util::exists(stop);
    alarms.step();
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
