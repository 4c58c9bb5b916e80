/*
 * Trims a Self's commune body and stamps it with the local time. It delivers the text to the
 * Psyche perch when that perch's ready file exists and the perch is alive. Otherwise it spools the
 * text when the perch exists, and errors with NO_PERCH when it does not. Both the delivered and
 * the spooled path bump the commune cursor and the agent-id entry, even when the text was lost.
 * commune_line turns an outcome into the printed line.
 */
#include "live/commune.h"

#include <fmt/format.h>

#include "live/fault_barrier.h"
#include "msg/delivery.h"
#include "msg/spool.h"
#include "store/agent_ids.h"
#include "store/commune_cursor.h"
#include "store/perches.h"
#include "store/psyche_id.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/fs.h"
#include "util/white_space.h"

namespace vurn::live {
namespace {

// What a successful commune leaves behind, delivered or spooled.
void record_commune(std::string_view self_id) {
  common::bump_commune_cursor(self_id);
  common::bump(self_id, common::BumpKind::Commune);
}

}  // namespace

std::string commune_text(std::string_view stamp, std::string_view trimmed_body) {
  std::string text = "COMMUNE (";
  text += stamp;
  text += "): ";
  text += trimmed_body;
  return text;
}

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view body) {
  const std::string_view trimmed = util::trim_white_space(body);
  // Whitespace-only bodies are refused before any store lookup.
  if (trimmed.empty()) return std::unexpected(std::string("empty commune body"));
  const std::string psyche = common::psyche_id_of(self_id);
  const std::string text = commune_text(common::local_timestamp(), trimmed);

  const auto root = common::vurnery_dir();
  // The vurnery folder must resolve even on the delivery path; its error message is returned as
  // is.
  if (!root) return std::unexpected(root.error().message);
  // A ready file whose perch is not alive falls through to the spool branch below.
  if (const auto ready = common::ready_file(psyche);
      ready && util::exists(*ready) && common::perch_alive(psyche)) {
    CommuneOutcome outcome{psyche, true};
    // Only a delivery that ended in a failed spool sets `lost`; the commune is recorded afterwards
    // either way.
    fault_barrier([&] {
      const auto delivery = vurn::deliver_body_anonymous(psyche, text);
      if (delivery.road == vurn::DeliveryOutcome::Road::spool_failed) outcome.lost = delivery.error;
    });
    record_commune(self_id);
    return outcome;
  }
  if (common::perch_exists(psyche)) {
    CommuneOutcome outcome{psyche, false};
    if (auto stored = common::spool_message(psyche, "", text, *root); !stored)
      outcome.lost = stored.error().message;
    record_commune(self_id);
    return outcome;
  }
  return std::unexpected(
      fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
}

std::string commune_line(const CommuneOutcome& outcome) {
  return outcome.delivered
             ? fmt::format("Commune delivered to {}", outcome.psyche_id)
             : fmt::format("Commune spooled for {} (its Psyche is not running)", outcome.psyche_id);
}

}  // namespace vurn::live
