#pragma once
/// What a session is told about its perches when it starts or resumes: for
/// every perch of the calling session a block with its id and commands, the
/// stored context of a live agent and a warning when a live perch has lost
/// its listener; and the re-orientation printed after "/clear" or
/// "/compact". Every text goes to standard output, where Claude Code adds it
/// to the session's context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/perches.h"

namespace vurn::hooks {

/// The block that tells a session it owns perch `id`: the listener form or,
/// when `live`, the live-agent form. Ends with one line feed.
std::string active_perch_block(std::string_view id, bool live);

/// The stored context of live perch `id` as shown to it: the payload with its
/// trailing white space cut, inside `<psyche-context id="...">`.
std::string stored_context_block(std::string_view id, std::string_view payload);

/// The warning for a live perch whose listener has gone, with the commands
/// that bring it back.
std::string orphan_warning_block(std::string_view id);

/// True when the pid in the perch's record is a number and its process runs.
bool perch_pid_alive(std::string_view id);

/// Every block for the session of Claude Code process `caller`, in listing
/// order: each perch in service whose record parses, that is not a companion,
/// supervisor or worker perch, whose listener runs or was let go (a text pid),
/// and whose recorded Claude Code process is `caller` (or either is unknown).
/// A live perch is also re-attached in the project's agent-id history.
std::string active_perch_context(std::optional<std::uint32_t> caller);
/// The same over `perches`, a listing the caller took: whether each perch is
/// in service is what the listing saw.
std::string active_perch_context(std::optional<std::uint32_t> caller,
                                 const common::PerchListing& perches);

/// Prints `active_perch_context` for the calling session (`get_parent_pid`).
void inject_active_perch_context();

/// The re-orientation after "/clear" or "/compact" for perch `id`: a
/// `<velmora-reorientation>` block; for a live perch it also names the Psyche
/// and its brief, and carries the stored context.
std::string reorientation_text(std::string_view id, bool is_live);

/// Prints `reorientation_text`.
void inject_reorientation(std::string_view id, bool is_live);

/// The session-resume flow on a hook input already read: prints the blocks
/// of `active_perch_context`. The input is not looked at further.
void run_with_input(std::string_view input);
/// The same over a listing the caller took.
void run_with_input(std::string_view input, const common::PerchListing& perches);

}  // namespace vurn::hooks
