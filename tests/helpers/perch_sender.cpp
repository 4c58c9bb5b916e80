// Test helper: one sender process of a load test.
//   perch_sender <target> <sender> <count> <go-file> [<log-file>]
//     announces itself with "<go-file>-ready-<pid>", waits for <go-file>, then
//     delivers <count> messages "<sender>-<n>" (n from 0) from <sender> to
//     <target>, one after another, the way `vurn send` delivers. With a log
//     file it writes one line "<n> listener" or "<n> spooled" per message
//     (anything else for a failed spool), saying where the delivery ended.
// Exits 1 with a line on standard error when the go file never appears.
#include <chrono>
#include <cstdio>
#include <string>

#include "msg/delivery.h"
#include "support/start_gate.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

int main(int argc, char** argv) {
  using namespace vurn;
  util::init_stdio();
  const auto args = util::utf8_args(argc, argv);
  if (args.size() != 5 && args.size() != 6) {
    std::fprintf(stderr, "usage: perch_sender <target> <sender> <count> <go-file> [<log-file>]\n");
    return 1;
  }
  if (!test::announce_and_wait(util::u8path(args[4]), std::chrono::seconds(120))) {
    std::fprintf(stderr, "perch_sender: no go file\n");
    return 1;
  }
  const int count = std::stoi(args[3]);
  std::string log;
  for (int n = 0; n < count; ++n) {
    const auto outcome = deliver_body(args[1], args[2], args[2] + "-" + std::to_string(n));
    const char* road = outcome.road == DeliveryOutcome::Road::listener  ? "listener"
                       : outcome.road == DeliveryOutcome::Road::spooled ? "spooled"
                                                                        : "failed";
    log += std::to_string(n) + " " + road + "\n";
  }
  if (args.size() == 6 && !util::write_file(util::u8path(args[5]), log)) return 1;
  return 0;
}
