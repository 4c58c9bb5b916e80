/*
 * Checks the session uuid and both ids, runs the echo-commune with two delivery sinks, and prints
 * its report line. The uuid check runs first, then the Self's id, then the Psyche's, so nothing is
 * run while any of them fails. Each sink calls the real delivery inside live::fault_barrier and
 * discards the delivery's result. A summariser failure fails the command, but only after the
 * report line is printed.
 */
#include "vurn/echo_commune.h"

#include <cstdio>
#include <string>

#include "echo/echo_commune.h"
#include "live/fault_barrier.h"
#include "live/wrapper/uuid_shape.h"
#include "msg/delivery.h"
#include "store/error.h"
#include "store/id_validate.h"
#include "util/fs.h"

namespace vurn {
namespace {

/// The agent-id check, then the perch-id rule the directory needs.
std::expected<void, Error> check_id(const std::string& id) {
  // The agent-id check comes first and its failure is reported as a bad agent id; only an id that
  // passes it goes on to the perch-id check.
  if (const auto valid = common::validate_agent_id(id); !valid) {
    return std::unexpected(bad_agent_id(valid.error()));
  }
  return check_perch_id(id);
}

}  // namespace

CommandResult run_echo_commune(const cli::EchoCommune& command) {
  if (!live::wrapper::is_uuid_shape(command.session_uuid)) {
    return fail(ErrorKind::usage, "invalid session id " +
                                      common::printable_id(command.session_uuid) +
                                      ": must have the 8-4-4-4-12 hexadecimal shape");
  }
  if (auto checked = check_id(command.self_id); !checked) return std::unexpected(checked.error());
  // The Psyche's id names its perch, not an agent.
  if (auto checked = check_perch_id(command.psyche_id); !checked)
    return std::unexpected(checked.error());

  // Brace initialisation fills EchoRunArgs in its declaration order, so these values must stay in
  // that order.
  const echo::EchoRunArgs args{command.force, command.forward_to_self, command.session_uuid,
                               command.self_id, command.psyche_id};
  const auto psyche_sink = [](std::string_view target, std::string_view envelope) {
    live::fault_barrier([&] { (void)deliver_body_anonymous(target, envelope); });
  };
  const auto self_sink = [](std::string_view target, std::string_view sender,
                            std::string_view envelope) {
    live::fault_barrier([&] { (void)deliver_body(target, sender, envelope); });
  };
  const auto report = echo::run_echo_commune(args, {}, psyche_sink, self_sink);
  if (!report) return std::unexpected(report.error());

  const std::string line = echo::report_line(*report) + "\n";
  (void)util::write_stream(stdout, line);
  // The report line is already on standard output here, so a failed summariser still leaves its
  // line printed before the command fails.
  if (report->summariser_failure) {
    return fail(ErrorKind::failed, "echo-commune: the summariser " + *report->summariser_failure);
  }
  return 0;
}

}  // namespace vurn
