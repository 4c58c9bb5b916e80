/*
 * Runs four live commands against the context store. Each checks or resolves the agent id, calls
 * one store operation, then prints a confirmation line or the payload and returns 0. Any error
 * text from the id step or the store goes back through fail_line with exit code 1, so the dispatch
 * prints it unchanged.
 */
#include "live/context_commands.h"

#include <fmt/format.h>

#include "live/console.h"
#include "live/context_store.h"
#include "live/self_id.h"
#include "util/path.h"

namespace vurn::live {

// Puts one blank between words and none at either end: {"a", "b"} gives "a b", and no words give
// the empty text.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

CommandResult run_live_context_save(const cli::live::ContextSave& command) {
  const auto id = checked_agent_id(command.self_id);
  if (!id) return fail_line(id.error());
  const auto saved = context_save_result(*id, join_words(command.summary));
  if (!saved) return fail_line(saved.error());
  print_line(fmt::format("Saved context of {} ({})", *id, util::to_utf8(*saved)));
  return 0;
}

CommandResult run_live_psyche_download(const cli::live::PsycheDownload& command) {
  const auto id = resolve_self_id(command.self_id);
  if (!id) return fail_line(id.error());
  const auto payload = download_payload(*id);
  // The store gives no reason when neither document reads, so the NO-CONTEXT code is built here.
  if (!payload) return fail_line(fmt::format("NO-CONTEXT:{} (no stored context)", *id));
  print_text(*payload);
  return 0;
}

CommandResult run_live_clear_psyche(const cli::live::ClearPsyche& command) {
  const auto id = resolve_self_id(command.self_id);
  if (!id) return fail_line(id.error());
  const auto removed = clear_psyche_result(*id);
  if (!removed) return fail_line(removed.error());
  // An empty list means the store had neither document to remove, which counts as success, not an
  // error.
  if (removed->empty()) {
    print_line(fmt::format("Nothing to clear for {} (no stored context)", *id));
    return 0;
  }
  print_line(fmt::format("Cleared the stored context of {}: removed {} (earlier versions stay in "
                         "the store's git history)",
                         *id, join_words(*removed)));
  return 0;
}

CommandResult run_live_amend_signoff(const cli::live::AmendSignoff& command) {
  const auto id = checked_agent_id(command.self_id);
  if (!id) return fail_line(id.error());
  const auto amended = amend_signoff_result(*id, join_words(command.message));
  if (!amended) return fail_line(amended.error());
  print_line(fmt::format("Amended the stored context of {}", *id));
  return 0;
}

}  // namespace vurn::live
