#pragma once
/// The receiving end of a perch: the `poll` command, which owns the perch's
/// listener and prints every delivery as one line, and `setup`, which puts a
/// perch in service without listening.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "store/types.h"
#include "vurn/command_result.h"

namespace vurn {

/// `poll <id> [mode]`; returns the exit status.
CommandResult run_poll(const cli::Poll& args);

/// `setup <id> [mode]`; returns the exit status.
CommandResult run_setup(const cli::Setup& args);

/// The session id a new record of perch `id` gets: `given` when present and
/// not empty, else `VURN_SESSION_ID` when it holds a Claude Code session id
/// (8-4-4-4-12), else the non-empty session id of the perch's current record
/// (a perch polled again stays with its session), else a fresh UUID.
std::string session_id_for(std::string_view id, const std::optional<std::string>& given);

/// What `show_spooled` came to.
struct SpoolShown {
  std::size_t shown = 0;       ///< rows written out (and marked delivered)
  bool output_failed = false;  ///< `show` failed; that row waits in the spool again
};

/// How many spooled rows `show_spooled` claims at a time: what a process
/// killed while it shows them (SIGKILL) can lose at most.
inline constexpr std::size_t SPOOL_BATCH_ROWS = 32;

/// Hands the waiting non-deferred spool rows of perch `id` to `show`, oldest
/// first and one at a time, until none is left, `limit` rows were shown,
/// `show` fails or a stop request arrives. The rows are claimed in batches of
/// `SPOOL_BATCH_ROWS`, each in one transaction, before they are shown; a row
/// stays delivered only when `show` returns true (the line was written and
/// flushed). A row `show` could not write goes back to waiting with the rest
/// of its batch, and handing out stops there. `has_room` (when given) says
/// whether `show` of a text would go through without waiting for a slow
/// reader; when it would not, the rest of the batch goes back first and the
/// rows are taken one at a time until the reader keeps up again, so a
/// process killed while its reader is slow holds at most the one row it was
/// writing.
///
/// Looks at the spool only while the perch's `.has-messages` flag exists;
/// the flag is taken away afterwards and put back when rows (deferred ones
/// included) still wait, so an idle loop costs one file check per wake. With `ignore_flag` (the
/// first look of a run) the spool is read whenever it exists, since a process that took the flag
/// away and ended before draining leaves rows without one. A spool error is reported on standard
/// error as one line and ends the hand-out.
SpoolShown show_spooled(std::string_view id, bool ignore_flag,
                        const std::function<bool(const std::string&)>& show,
                        std::size_t limit = std::numeric_limits<std::size_t>::max(),
                        const std::function<bool(const std::string&)>& has_room = {});

}  // namespace vurn
