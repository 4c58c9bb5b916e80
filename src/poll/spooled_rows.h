#pragma once
/// The spooled rows a `poll` hands out: messages stored while no listener
/// held the perch, printed as lines before new ones.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vurn {

/// What `show_spooled` came to.
struct SpoolShown {
  std::size_t shown = 0;          ///< rows written out (and marked delivered)
  bool output_failed = false;     ///< `show` failed; that row waits in the spool again
  bool held = false;              ///< the pace held the rest back; they wait
  std::size_t left_to_hooks = 0;  ///< rows deferred for the hooks (see `RowPace`)
};

/// How many spooled rows `show_spooled` claims at a time: what a process
/// killed while it shows them (SIGKILL) can lose at most.
inline constexpr std::size_t SPOOL_BATCH_ROWS = 32;

/// What a paced reader says of the next row before it is shown.
enum class RowTurn {
  show,  ///< show it now
  hold,  ///< not now: it and the rows after it wait
};

/// The pace of a hand-out; empty members show every row.
struct RowPace {
  std::function<RowTurn(const std::string& text)> turn;
  /// Whether the pace would take a row of any length now. A paced hand-out
  /// claims one row at a time and only when this holds, so the pace never
  /// sends a claimed row back: on a full disk that put-back could fail and
  /// leave the row marked delivered yet unshown.
  std::function<bool()> has_turn;
  /// Whether a row can never go this road (too long). Such a row is not
  /// claimed: the claim's own transaction defers it, and it waits for the
  /// hooks, so no claimed row has to go back.
  std::function<bool(const std::string& text)> too_long;
  /// Called for a row once it is deferred (not when a hook took it first).
  std::function<void(const std::string& text)> left_to_hooks;
};

/// Hands the waiting non-deferred spool rows of perch `id` to `show`, oldest
/// first and one at a time, until none is left, `limit` rows were shown,
/// `show` fails, the pace holds or a stop request arrives. The rows are
/// claimed in batches of `SPOOL_BATCH_ROWS`, each in one transaction, before
/// they are shown; a row stays delivered only when `show` returns true (the
/// line was written and flushed). A row `show` could not write goes back to
/// waiting with the rest of its batch, and handing out stops there; so do
/// the rows the pace holds back. A row the pace leaves to the hooks goes
/// back to waiting as a deferred row, which no poll shows and every message
/// hook hands out. `has_room` (when given) says whether `show` of a text
/// would go through without waiting for a slow reader; when it would not,
/// the rest of the batch goes back first and the rows are taken one at a
/// time until the reader keeps up again, so a process killed while its
/// reader is slow holds at most the one row it was writing.
///
/// Looks at the spool only while the perch's `.has-messages` flag exists;
/// the flag is taken away afterwards and put back when rows (deferred ones
/// included) still wait, so an idle loop costs one file check per wake.
/// With `ignore_flag` (the first look of a run) the spool is read whenever
/// it exists, since a process that took the flag away and ended before
/// draining leaves rows without one. A spool error is reported on standard
/// error as one line and ends the hand-out.
SpoolShown show_spooled(std::string_view id, bool ignore_flag,
                        const std::function<bool(const std::string&)>& show,
                        std::size_t limit = std::numeric_limits<std::size_t>::max(),
                        const std::function<bool(const std::string&)>& has_room = {},
                        const RowPace& pace = {});

}  // namespace vurn
