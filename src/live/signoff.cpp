#include "live/signoff.h"

#include <fmt/format.h>

#include "common/perches.h"
#include "common/process_tree.h"
#include "common/time.h"
#include "common/types.h"
#include "common/vurnery.h"
#include "live/console.h"
#include "live/perch_process.h"
#include "live/self_id.h"
#include "util/fs.h"
#include "vurn/send.h"

namespace vurn::live {
namespace {

CommandResult signoff_command(std::string_view id,
                              const std::optional<std::string>& has_psyche_word,
                              const std::optional<std::string>& message) {
  const auto checked = checked_agent_id(id);
  if (!checked) return fail_line(checked.error());
  const auto has_psyche = parse_has_psyche(has_psyche_word);
  if (!has_psyche) return fail_line(has_psyche.error());
  print_line(signoff_line(*checked, signoff_result(*checked, *has_psyche, message)));
  return 0;
}

}  // namespace

std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& commune) {
  std::string out = "<EVENT type=\"init_signoff\" timestamp=\"";
  out += timestamp;
  out += "\">Signoff initiated by Self";
  if (commune) {
    out += "<br><br>FINAL COMMUNE:<br>";
    out += *commune;
  }
  out += "</EVENT>";
  return out;
}

SignoffOutcome signoff_result(std::string_view id, bool has_psyche,
                              const std::optional<std::string>& message) {
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  if (has_psyche) {
    const std::string psyche = psyche_id_of(id);
    if (const auto ready = common::ready_file(psyche); ready && util::exists(*ready)) {
      const std::string envelope =
          compose_init_signoff_payload(common::local_timestamp(), message);
      fault_barrier([&] { (void)vurn::deliver_body_anonymous(psyche, envelope); });
      common::bump_commune_cursor(id);
      outcome.psyche_notified = true;
    }
  }
  const auto found = common::perch_dir(id);
  if (!found) return outcome;  // no data home: no record to read, no perch to stop
  const auto& dir = *found;
  if (const auto pid = common::get_pid_from_info(dir); pid && *pid != 0) {
    if (is_perch_own_process(*pid)) {
      common::kill_process(*pid);
      outcome.ended_pid = *pid;
    } else if (common::is_process_alive(*pid)) {
      outcome.left_pid = *pid;  // this process, or a reused pid
    }
  }
  common::soft_stop_perch(dir, id);
  return outcome;
}

std::expected<bool, std::string> parse_has_psyche(const std::optional<std::string>& word) {
  if (!word || *word == "true" || *word == "yes" || *word == "1") return true;
  if (*word == "false" || *word == "no" || *word == "0") return false;
  return std::unexpected(fmt::format(
      "invalid HAS_PSYCHE '{}': use true, yes or 1 (the agent has a Psyche) or false, no or 0",
      *word));
}

std::string signoff_line(std::string_view id, const SignoffOutcome& outcome) {
  std::string line = fmt::format("Signed off {}", id);
  if (!outcome.has_psyche)
    line += " (no Psyche)";
  else if (outcome.psyche_notified)
    line += fmt::format(" (INIT_SIGNOFF sent to {})", psyche_id_of(id));
  else
    line += fmt::format(" ({} is not in service: nothing sent)", psyche_id_of(id));
  if (outcome.ended_pid) line += fmt::format("; ended process {}", *outcome.ended_pid);
  if (outcome.left_pid)
    line += fmt::format("; left process {} running (not this perch's listener)", *outcome.left_pid);
  return line;
}

CommandResult run_live_signoff(const cli::live::Signoff& command) {
  return signoff_command(command.id, command.has_psyche, command.message);
}

CommandResult run_signoff(const cli::Signoff& command) {
  return signoff_command(command.id, command.has_psyche, std::nullopt);
}

CommandResult run_stash(const cli::Stash& command) {
  return signoff_command(command.id, command.has_psyche, std::nullopt);
}

}  // namespace vurn::live
