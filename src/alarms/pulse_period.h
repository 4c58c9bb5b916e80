#pragma once
/// Two pieces of the Psyche wrapper's turn: the period of its next inner
/// `poll`, and the passive-context block that shows the Psyche the Self's
/// alarms still to come.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alarm_file.h"

namespace vurn::alarms {

/// The seconds the next inner `poll` may wait: the one-shot override when one
/// is set (it is cleared), else the configured period.
std::uint64_t select_pulse_period(std::uint64_t period,
                                  std::optional<std::uint64_t>& next_pulse_override);

/// The block for the entries due strictly after `now`, in their order, or
/// the empty text when there is none:
/// "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n", one
/// "  epoch <n>: <quoted message>\n" per entry, "File path: <path>\n",
/// "[/PASSIVE_CONTEXT]\n".
std::string passive_context_block(const std::vector<PulseEntry>& entries, std::int64_t now,
                                  const std::filesystem::path& file);

/// The block for the alarm file of `self_id` at the current time; the empty
/// text when the file is missing, unreadable, not an array or holds nothing
/// still to come.
std::string compose_passive_context(std::string_view self_id);

}  // namespace vurn::alarms
