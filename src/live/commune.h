#pragma once
/// A Self telling its Psyche what it is doing: the commune text delivered to
/// the Psyche perch `<self_id>-psyche`, or stored in its spool while the
/// Psyche is not running.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vurn::live {

struct CommuneOutcome {
  std::string psyche_id;
  /// True when the text went to a live Psyche, false when it was spooled.
  bool delivered = false;
  /// The text reached neither the Psyche's listener nor its spool: the
  /// spool's error. The commune still counts as made (cursor and history).
  std::optional<std::string> lost{};
};

/// "COMMUNE (" + stamp + "): " + body, nothing escaped, no line break added.
std::string commune_text(std::string_view stamp, std::string_view trimmed_body);

/// Trims the body; delivers the commune text to a live Psyche perch, else
/// spools it when the Psyche perch exists. Either way the Self's commune
/// cursor is set to now and its agent-id history entry touched, even when
/// the spool refused the text (`lost` says so). Errors:
/// "empty commune body", and "NO_PERCH:<psyche id> has no perch (start a live
/// session first)" when the Psyche perch has no record.
[[nodiscard]] std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                                        std::string_view body);

/// The line `live commune` prints for an outcome.
std::string commune_line(const CommuneOutcome& outcome);

}  // namespace vurn::live
