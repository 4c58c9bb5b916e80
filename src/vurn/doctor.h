#pragma once
/// `doctor`: health checks of the data home, and with `--fix` the removal of
/// what is stale: registry rows of listeners that are gone and perch
/// directories whose record does not parse. What `--fix` cannot mend (a data
/// home that takes no files, a registry or spool that is no database) is
/// reported and left as it is.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/vurnery.h"
#include "vurn/command_result.h"

namespace vurn {

/// One problem `doctor` found.
struct DoctorFinding {
  enum class Kind {
    /// A registry row whose process is not alive and whose address refuses
    /// connections.
    stale_registry_row,
    /// A perch directory whose `info.json` exists but does not parse.
    malformed_record,
    /// The data home or the vurnery directory takes no new file.
    unwritable_directory,
    /// `vurnery` cannot be created or is not a directory.
    unusable_vurnery,
    /// `.registry` exists but does not open as a SQLite database.
    unusable_registry,
    /// A perch's `spool.db` exists but does not open as a SQLite database.
    unusable_spool,
  };
  Kind kind;
  std::string id;
  /// Why it counts as stale, for people.
  std::string detail;
  /// Set when `--fix` removed it.
  bool removed = false;
};

/// What `doctor` saw.
struct DoctorReport {
  std::string data_home;
  std::size_t perches = 0;
  std::size_t online = 0;
  std::size_t registry_rows = 0;
  std::vector<DoctorFinding> findings;
};

/// Runs the checks; with `fix`, removes each stale row and malformed record
/// (the registry row, or the whole perch directory) and marks it removed. An
/// error only when no data home can be had at all.
std::expected<DoctorReport, common::PathError> doctor_checks(bool fix);

/// The printed report, one line per finding and a closing summary line.
std::string render_doctor(const DoctorReport& report, bool fix);

/// 0 when no problem remains, 1 otherwise.
int doctor_exit_code(const DoctorReport& report);

CommandResult run_doctor(const cli::Doctor& command);

}  // namespace vurn
