#pragma once
/// The `live` commands on the context store: `context-save`,
/// `psyche-download`, `clear-psyche` and `amend-signoff`.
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

}  // namespace vurn::live
