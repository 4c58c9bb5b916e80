/*
 * Builds and recognises the `init_signoff` envelope and carries out a sign-off. `parse_has_psyche`
 * turns the command word into the flag that `signoff_result` takes. `signoff_result` may deliver
 * the envelope to the agent's Psyche perch and bump the commune cursor, then stops the Self's
 * perch with `stop_perch`, noting which pid ended or was left running. `signoff_line` renders the
 * resulting `SignoffOutcome` as the printed line.
 */
#include "live/signoff.h"

#include <fmt/format.h>

#include "live/fault_barrier.h"
#include "live/perch_process.h"
#include "msg/delivery.h"
#include "msg/perch_stop.h"
#include "store/commune_cursor.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/types.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/process_tree.h"
#include "util/white_space.h"

namespace vurn::live {
std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& commune) {
  std::string out = "<EVENT type=\"init_signoff\" timestamp=\"";
  out += timestamp;
  out += "\">Signoff initiated by Self";
  // An empty commune still adds the section, e.g. "" gives "...Self<br><br>FINAL
  // COMMUNE:<br></EVENT>".
  if (commune) {
    out += "<br><br>FINAL COMMUNE:<br>";
    out += *commune;
  }
  out += "</EVENT>";
  return out;
}

bool is_init_signoff_row(std::string_view from_id, std::string_view body) {
  // A row with any sender is a message, even when its body is an envelope.
  if (!from_id.empty()) return false;
  const std::string_view text = util::trim_white_space(body);
  // Trimming first lets "  <EVENT type=\"init_signoff\" ...>...</EVENT>\n" match.
  return (text.starts_with("<EVENT type=\"init_signoff\"") && text.ends_with("</EVENT>")) ||
         text.starts_with("INIT_SIGNOFF (");
}

SignoffOutcome signoff_result(std::string_view id, bool has_psyche,
                              const std::optional<std::string>& message) {
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  if (has_psyche) {
    const std::string psyche = common::psyche_id_of(id);
    if (const auto ready = common::ready_file(psyche); ready && util::exists(*ready)) {
      const std::string envelope = compose_init_signoff_payload(common::local_timestamp(), message);
      // The delivery result is discarded, so `psyche_notified` means the `ready` file was seen,
      // not that delivery succeeded.
      fault_barrier([&] { (void)vurn::deliver_body_anonymous(psyche, envelope); });
      common::bump_commune_cursor(id);
      outcome.psyche_notified = true;
    }
  }
  const auto found = common::perch_dir(id);
  if (!found) return outcome;  // no data home: no record to read, no perch to stop
  const auto& dir = *found;
  const StopReport stopped = stop_perch(id);
  // A pid that ended on its own is preferred over a killed one; only the first of either list is
  // reported.
  if (!stopped.ended.empty()) outcome.ended_pid = stopped.ended.front();
  else if (!stopped.killed.empty()) outcome.ended_pid = stopped.killed.front();
  // `left_pid` is set only for a recorded pid that is still alive and is not the pid already
  // reported as ended.
  if (!stopped.left.empty()) {
    // This process, a reused pid, or a record and row that disagree.
    if (const auto pid = common::get_pid_from_info(dir);
        pid && util::is_process_alive(*pid) && pid != outcome.ended_pid)
      outcome.left_pid = *pid;
  }
  outcome.failure = stopped.failure;
  return outcome;
}

std::expected<bool, std::string> parse_has_psyche(const std::optional<std::string>& word) {
  // An absent word defaults to true, so omitting HAS_PSYCHE assumes a Psyche.
  if (!word || *word == "true" || *word == "yes" || *word == "1") return true;
  if (*word == "false" || *word == "no" || *word == "0") return false;
  return std::unexpected(fmt::format(
      "invalid HAS_PSYCHE '{}': use true, yes or 1 (the agent has a Psyche) or false, no or 0",
      *word));
}

std::string signoff_line(std::string_view id, const SignoffOutcome& outcome) {
  std::string line = fmt::format("Signed off {}", id);
  // Exactly one Psyche clause is added, e.g. "Signed off ann (ann-psyche is not in service:
  // nothing sent)".
  if (!outcome.has_psyche) line += " (no Psyche)";
  else if (outcome.psyche_notified)
    line += fmt::format(" (INIT_SIGNOFF sent to {})", common::psyche_id_of(id));
  else line += fmt::format(" ({} is not in service: nothing sent)", common::psyche_id_of(id));
  if (outcome.ended_pid) line += fmt::format("; ended process {}", *outcome.ended_pid);
  if (outcome.left_pid)
    line += fmt::format("; left process {} running (not this perch's listener)", *outcome.left_pid);
  // The failure clause always comes last, after any pid clauses.
  if (outcome.failure)
    line += fmt::format("; but {} is still in service: {}", id, *outcome.failure);
  return line;
}

}  // namespace vurn::live
