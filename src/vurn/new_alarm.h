#pragma once
/// `new-alarm`: records a one-shot reminder for a Self in its alarm file. It
/// never fires anything; the Self's own `poll` does that at the due second.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "alarms/alarm_body.h"
#include "alarms/alarm_file.h"
#include "cli/commands.h"
#include "vurn/command_result.h"

namespace vurn {

/// What `schedule_alarm` stored.
struct ScheduledAlarm {
  alarms::PulseEntry entry;
  /// Entries in the file after the addition.
  std::size_t pending = 0;
  std::filesystem::path file;
};

/// Checks the id, the time (a time in the past is refused) and the body
/// (`resolve_body`; not UTF-8 or rewritten by MSYS path conversion is
/// refused), then appends the entry to the Self's alarm file under its lock.
/// A refused request is a `usage` error ("NEW-ALARM-INVALID: ..."), a file
/// that could not be locked, read or written a `failed` one
/// ("NEW-ALARM-FAILED: ..."); either way nothing was stored.
Result<ScheduledAlarm> schedule_alarm(
    const cli::NewAlarm& args, const alarms::InputReader& read_input = alarms::read_all_stdin);

/// The handler: one line on standard output on success.
CommandResult run_new_alarm(const cli::NewAlarm& args);

}  // namespace vurn
