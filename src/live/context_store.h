#pragma once
/// The Psyche context store: one shared folder of the data home holding, per
/// agent `<id>`, the context document `<id>.md`, the memory-format document
/// `<id>-memformat.xml` and the log `<id>.log`, all kept under `git`; the
/// status record `status/<id>.json`; and the texts handed out of the store.
/// The file names are `store/context_paths`' and `store/vurnery`'.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/vurnery.h"
#include "util/file_lock.h"

namespace vurn::live {

/// The status record of one agent's Psyche.
struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

/// A JSON object with the three keys (others ignored); nothing for a
/// repeated key, a missing one or a value of the wrong type.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
/// The record of agent `id`; nothing when missing, unreadable or invalid
/// (or when the data home cannot be had).
std::optional<PsycheStatus> read_psyche_status(std::string_view id);
/// The generation of agent `id`'s record, 1 without a valid one: the
/// generation a save of its context is versioned in.
std::uint32_t stored_generation(std::string_view id);

/// The text before its pulse log (the first line starting with "## Pulse Log
/// (gen"), trailing white space removed and one "\n" added; the text
/// unchanged when it has none.
std::string strip_pulse_log(std::string_view text);

/// The agent's stored context as one text: "<memformat>\n", the memory-format
/// document, "</memformat>\n", "\n", then the context document; each part only
/// when its file reads. Nothing when neither does (or the store cannot be had).
std::optional<std::string> download_payload(std::string_view id);
/// `download_payload` with its pulse log cut off, as a returning Self sees it.
std::optional<std::string> download_payload_for_injection(std::string_view id);

/// The agent's lock (`<id>.lock` in the store) for one read-modify-write of
/// its documents and the versioning after it, so concurrent writers of one
/// agent lose no section. An error text when another holder keeps it longer
/// than two minutes.
[[nodiscard]] std::expected<util::FileLock, std::string> lock_context_of(std::string_view id);

/// The amended context: the old text without trailing white space, then
/// "\n\n## Post-Signoff Amendment (<time>)\n", the trimmed body and "\n".
std::string amended_context_text(std::string_view old_text, std::string_view trimmed_body,
                                 std::string_view time);

struct AmendSignoffOutcome {
  bool amended = false;
};

/// Appends an amendment section to `<id>.md` (its time local, with its
/// offset), sets the Self's commune cursor and versions the store. Errors:
/// "empty amendment body", "NO-CONTEXT:<id> (nothing to amend — no stored
/// context)", "failed to read context file: ..." and "failed to write
/// amended context: ...". The document is replaced whole, so a reader sees
/// the old or the new text, and saves of one agent take turns on its lock.
[[nodiscard]] std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(
    std::string_view id, std::string_view body);

/// The context document with a saved summary as its newest section:
/// "## Context Save (<time>)", a line break, the trimmed summary and a line
/// break, one empty line after the sections before it. A pulse log stays the
/// last part, so the section is placed before it (the log is cut from what a
/// returning Self sees). An empty old text gives the section alone.
std::string saved_context_text(std::string_view old_text, std::string_view trimmed_summary,
                               std::string_view time);

/// Adds a summary section to `<id>.md` (creating the document when there is
/// none) and versions the store. Errors: "empty context summary", "failed to
/// read context file: ..." and "failed to write context: ...".
[[nodiscard]] std::expected<std::filesystem::path, std::string> context_save_result(
    std::string_view id, std::string_view summary);

/// Removes the agent's stored context, `<id>.md` and `<id>-memformat.xml`,
/// only once the store's history holds their text as it is now
/// (`remove_into_history`), and commits the removal. Without a working `git`
/// nothing is removed: "cannot clear the stored context of <id>: ...".
/// Returns the names of the files removed (none when there were none). The
/// log and the status record stay.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> clear_psyche_result(
    std::string_view id);

}  // namespace vurn::live
