#include "vurn/psyche_wrapper.h"

#include <utility>

#include "live/wrapper/psyche_wrapper.h"
#include "store/error.h"
#include "store/id_validate.h"
#include "util/process.h"
#include "util/stop_signal.h"

namespace vurn {

CommandResult run_psyche_wrapper(const cli::PsycheWrapper& command) {
  if (const auto valid = common::validate_agent_id(command.self_id); !valid) {
    return std::unexpected(bad_agent_id(valid.error()));
  }
  live::wrapper::WrapperConfig config;
  config.self_id = command.self_id;
  config.period = command.period;
  config.gen = command.gen;
  config.session_name = command.session_name;
  config.exe = util::current_exe();
  // A stop request (SIGTERM, SIGINT, SIGHUP, SIGQUIT) ends the wrapper the clean way: the turn's
  // message stays in the Psyche's spool and the pid file goes.
  util::catch_stop_requests();
  config.stop_requested = util::stop_requested;
  (void)live::wrapper::run_psyche_wrapper(std::move(config));
  return 0;
}

}  // namespace vurn
