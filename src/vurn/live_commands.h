#pragma once
/// The handlers of the `live` commands (and of `signoff` and `stash`): each
/// reads its typed record, calls the operations of src/live and prints the
/// result line or returns the error for the dispatch.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn::live {

/// Command-line words joined with one blank, as one text.
std::string join_words(const std::vector<std::string>& words);

CommandResult run_live_context_save(const cli::live::ContextSave& command);
CommandResult run_live_psyche_download(const cli::live::PsycheDownload& command);
CommandResult run_live_clear_psyche(const cli::live::ClearPsyche& command);
CommandResult run_live_amend_signoff(const cli::live::AmendSignoff& command);

/// `live commune [SELF_ID]`: the body is all of standard input. A text the
/// spool refused is an error line, exit 1.
CommandResult run_live_commune(const cli::live::Commune& command);
/// `live start ID [--period PERIOD]`: the Psyche wrapper started detached;
/// an agent whose wrapper runs already is one error line, exit 1.
CommandResult run_live_start(const cli::live::Start& command);
/// `live revive ID [--period PERIOD]`: a new wrapper with a fresh Psyche
/// session for an agent whose wrapper is gone; refused while it runs.
CommandResult run_live_revive(const cli::live::Revive& command);
/// `live fork SRC NEW_ID [--period PERIOD]`: the copy, then the start of NEW_ID.
CommandResult run_live_fork(const cli::live::Fork& command);
/// `live pulse-wait SECONDS`: waits SECONDS and prints the pulse line of
/// `poll`, "PULSE_TRIGGER (<UTC time>)"; a stop request ends it with exit 1.
CommandResult run_live_pulse_wait(const cli::live::PulseWait& command);
/// `live boot-spine ID`: starts the Spine supervisor `ID` and its Touch `ID-touch`.
CommandResult run_live_boot_spine(const cli::live::BootSpine& command);
/// The hidden `_spine-wrapper SPINE TOUCH` and `_touch-wrapper SPINE TOUCH` loops.
CommandResult run_spine_wrapper(const cli::SpineWrapper& command);
CommandResult run_touch_wrapper(const cli::TouchWrapper& command);
CommandResult run_live_list(const cli::live::List& command);
CommandResult run_live_list_psyches(const cli::live::ListPsyches& command);
CommandResult run_live_stop(const cli::live::Stop& command);
/// `live signoff ID [HAS_PSYCHE] [-m MESSAGE]`.
CommandResult run_live_signoff(const cli::live::Signoff& command);
/// The hidden, deprecated `signoff ID [HAS_PSYCHE]` and `stash ID [HAS_PSYCHE]`.
CommandResult run_signoff(const cli::Signoff& command);
CommandResult run_stash(const cli::Stash& command);
/// `live pick-spec [--resolve NAME]`: prints what the agent picker offers
/// (or the answer for NAME) as one compact JSON line.
CommandResult run_live_pick_spec(const cli::live::PickSpec& command);

}  // namespace vurn::live
