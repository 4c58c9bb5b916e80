/*
 * Picks the period for the Psyche's next inner poll and builds the passive-context text of alarms
 * still to come. compose_passive_context loads the Self's pulse file and hands its entries and the
 * current second to passive_context_block, which keeps and formats only the future ones.
 */
#include "alarms/pulse_period.h"

#include "store/vurnery.h"
#include "util/clock.h"
#include "util/path.h"
#include "util/quoted.h"

namespace vurn::alarms {

std::uint64_t select_pulse_period(std::uint64_t period,
                                  std::optional<std::uint64_t>& next_pulse_override) {
  // Reading the override clears it: with period 600 and override 30, this call returns 30 and the
  // next returns 600.
  if (next_pulse_override) {
    const std::uint64_t once = *next_pulse_override;
    next_pulse_override.reset();
    return once;
  }
  return period;
}

std::string passive_context_block(const std::vector<PulseEntry>& entries, std::int64_t now,
                                  const std::filesystem::path& file) {
  std::string lines;
  for (const PulseEntry& e : entries) {
    // An entry due exactly at now is left out, because it is due rather than outstanding.
    if (e.epoch <= now) continue;
    lines += "  epoch " + std::to_string(e.epoch) + ": " + util::quoted_text(e.message) + "\n";
  }
  if (lines.empty()) return {};
  return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
         "File path: " + util::to_utf8(file) + "\n[/PASSIVE_CONTEXT]\n";
}

std::string compose_passive_context(std::string_view self_id) {
  const auto file = common::pulse_file(self_id);
  if (!file) return {};
  const LoadedAlarms loaded = load_with_mtime(*file);
  if (loaded.entries.empty()) return {};
  return passive_context_block(loaded.entries, util::now_secs(), *file);
}

}  // namespace vurn::alarms
