#pragma once
/// The `live` commands on the context store: `context-save`,
/// `psyche-download`, `clear-psyche` and `amend-signoff`.
#include <string>
#include <vector>

#include "cli/commands.h"

namespace vurn::live {

/// Command-line words joined with one blank, as one text.
std::string join_words(const std::vector<std::string>& words);

int run_live_context_save(const cli::live::ContextSave& command);
int run_live_psyche_download(const cli::live::PsycheDownload& command);
int run_live_clear_psyche(const cli::live::ClearPsyche& command);
int run_live_amend_signoff(const cli::live::AmendSignoff& command);

}  // namespace vurn::live
