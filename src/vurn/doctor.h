#pragma once
/// `doctor`: health checks of the data home, and with `--fix` the removal of
/// what is stale: registry rows of listeners that are gone and perch
/// directories whose record does not parse. A directory whose spool still
/// holds undelivered messages is never removed: its record is set aside. What
/// `--fix` cannot mend (a data home that takes no files, a registry or spool
/// that is no database, a perch whose listener died) is reported and left as
/// it is.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "store/vurnery.h"
#include "vurn/command_result.h"

namespace vurn {

/// One problem `doctor` found.
struct DoctorFinding {
  enum class Kind {
    /// A registry row whose process is not alive and whose address refuses
    /// connections.
    stale_registry_row,
    /// A perch directory whose `info.json` exists but does not parse, or is
    /// damaged: a symbolic link, no regular file, or over its cap.
    malformed_record,
    /// A perch in service (`ready`) whose recorded pid is a process that has
    /// ended: its poll died without releasing it. `--fix` leaves it alone,
    /// since its session may still read its spool through the hooks.
    dead_ready_perch,
    /// The data home or the vurnery directory takes no new file.
    unwritable_directory,
    /// `vurnery` cannot be created or is not a directory.
    unusable_vurnery,
    /// `.registry` exists but does not open as a SQLite database.
    unusable_registry,
    /// A perch's `spool.db` exists but does not open as a SQLite database.
    unusable_spool,
    /// A file of a perch directory (`ready`, `.has-messages`, `spool.db`, ...)
    /// that is a symbolic link or no regular file. Nothing reads or writes
    /// through it; `--fix` leaves it for a person to look at.
    damaged_perch_file,
    /// A perch directory without a record whose spool holds messages: sent
    /// to an id nobody registered. `--fix` leaves them for a perch of that id.
    unrecorded_spool,
  };
  /// What `--fix` did about it.
  enum class Fix {
    none,
    removed,    ///< the registry row or the whole perch directory is gone
    set_aside,  ///< the record became `info.json.bad`; the directory and its spool stay
  };
  Kind kind;
  std::string id;
  /// Why it counts as a problem, for people.
  std::string detail;
  Fix fix = Fix::none;
};

/// What `doctor` saw.
struct DoctorReport {
  std::string data_home;
  std::size_t perches = 0;
  std::size_t online = 0;
  std::size_t registry_rows = 0;
  std::vector<DoctorFinding> findings;
};

/// Runs the checks; with `fix`, mends each finding it can (removes the
/// registry row or the perch directory, or sets the record aside) and says so
/// in the finding. An error only when no data home can be had at all.
std::expected<DoctorReport, common::PathError> doctor_checks(bool fix);

/// The printed report, one line per finding and a closing summary line.
std::string render_doctor(const DoctorReport& report, bool fix);

/// 0 when no problem remains (none found, or all fixed), 1 otherwise.
int doctor_exit_code(const DoctorReport& report);

CommandResult run_doctor(const cli::Doctor& command);

}  // namespace vurn
