// A stand-in for the Psyche wrapper, for the tests of what starts one. Its
// name begins with "vurn", so the process checks take it for the program.
//
//   vurn_wrapper_standin _psyche-wrapper SELF PERIOD GEN SESSION
//       appends "<own pid> SELF PERIOD GEN SESSION" to standin.log in the
//       Psyche perch SELF-psyche, then stays while that perch's `ready` file
//       exists; on the way out it removes the wrapper pid file when it names
//       this process, as the wrapper does.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "live/wrapper_pid_file.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/process.h"

int main(int argc, char** argv) {
  using namespace vurn;
  const auto args = util::utf8_args(argc, argv);
  if (args.size() != 6 || args[1] != "_psyche-wrapper") return 2;
  const std::string& self = args[2];
  const auto dir = common::perch_dir(self + "-psyche");
  if (!dir) return 3;
  if (std::FILE* f = util::fopen_path(*dir / "standin.log", "ab")) {
    const std::string line = std::to_string(util::current_pid()) + " " + self + " " + args[3] +
                             " " + args[4] + " " + args[5] + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  while (util::exists(*dir / "ready")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (live::read_wrapper_pid(self) == util::current_pid()) {
    std::error_code ec;
    std::filesystem::remove(common::wrapper_pid_file(self).value(), ec);
  }
  return 0;
}
