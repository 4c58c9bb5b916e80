#include <signal.h>

#include <climits>
#include <initializer_list>

#include "util/stop_signal.h"

namespace vurn::util {
namespace {

volatile sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

}  // namespace

void catch_stop_requests() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns early, so the loop sees the flag at once.
  action.sa_flags = 0;
  // A hang-up (the terminal or pane closed, the process group hung up) and
  // a quit from the keyboard end the process as a terminate request does:
  // left to their default, they would end it between taking work and
  // handing it on.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

bool send_stop_request(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace vurn::util
