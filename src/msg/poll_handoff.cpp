/*
 * Recognizes a handed-over child by its environment and builds the newer poll's arguments.
 */
#include "msg/poll_handoff.h"

#include "store/handoff.h"
#include "util/env.h"

namespace vurn {

bool is_handoff_child() { return util::env_present(common::HANDOFF_CHILD_ENV); }

std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  // When both flags are set, only "--psyche" is added.
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace vurn
