#pragma once
/// The everyday perch commands: `list`, `whoami`, `stop`, `list-working`,
/// `reboot` and `kwt-setup`. The operations are plain functions; the `run_*`
/// handlers only print what they return.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "msg/perch_stop.h"
#include "store/perches.h"
#include "store/types.h"
#include "vurn/command_result.h"

namespace vurn {

/// One line of a perch listing.
struct PerchRow {
  std::string id;
  common::InfoJson info;
  bool online = false;
};

/// Every perch whose record parses, sorted by id; with `online_only`, only
/// the perches `is_perch_online` accepts.
std::vector<PerchRow> list_perch_rows(bool online_only);
/// The same from a walk the caller took.
std::vector<PerchRow> list_perch_rows(const common::PerchListing& perches, bool online_only);

/// A word the shell passes through unchanged stays bare; anything else is
/// single-quoted.
std::string shell_word(std::string_view word);

/// A perch directory without a record (`info.json`) whose spool holds
/// messages nobody has been handed: what was sent to an id that no perch
/// registered, such as a mistyped one.
struct UnrecordedSpool {
  std::string id;
  std::int64_t waiting = 0;
};

/// Every such directory, sorted by id. Only a directory without a record
/// and with a `spool.db` is opened; a spool that cannot be read counts none.
std::vector<UnrecordedSpool> unrecorded_spools();
/// The same from a walk the caller took.
std::vector<UnrecordedSpool> unrecorded_spools(const common::PerchListing& perches);

/// A working perch is one whose id is a worker id ("foo-w3") or whose state
/// is `working`. With a Self id it must also belong to that Self: its id
/// begins with "<self_id>-w", the way a Self names its workers.
bool is_working_perch(std::string_view id, common::PerchState state,
                      std::optional<std::string_view> self_id);

/// The working perches among every perch whose record parses, sorted by id.
std::vector<PerchRow> working_perch_rows(std::optional<std::string_view> self_id);

/// A header line, then one line per perch: id, state, online or not, pid,
/// session ("-" when empty) and start time, in columns aligned with blanks.
/// Each unrecorded spool is a line of its own in id order, its state
/// "(no record)", and after the table one line says how many messages wait
/// in it.
std::string render_perch_table(const std::vector<PerchRow>& rows,
                               const std::vector<UnrecordedSpool>& unrecorded = {});

/// The perch of the calling session: by `VURN_SESSION_ID` when it is set and
/// finds one, else by the session's Claude Code process.
std::optional<std::string> calling_session_perch();

/// The command that registers perch `id` again, for a record in `state`:
/// "vurn poll <id> listen", with "--live" or "--psyche" for those states.
std::string poll_command_line(std::string_view id, std::optional<common::PerchState> state);

/// The lines `reboot` prints after stopping perch `id`.
std::vector<std::string> reboot_lines(const StopReport& report,
                                      std::optional<common::PerchState> state);

CommandResult run_list(const cli::List& command);
CommandResult run_whoami(const cli::Whoami& command);
CommandResult run_stop(const cli::Stop& command);
CommandResult run_list_working(const cli::ListWorking& command);
CommandResult run_reboot(const cli::Reboot& command);
CommandResult run_kwt_setup(const cli::KwtSetup& command);

}  // namespace vurn
