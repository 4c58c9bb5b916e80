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

namespace vurn {

/// What `schedule_alarm` stored.
struct ScheduledAlarm {
  alarms::PulseEntry entry;
  /// Entries in the file after the addition.
  std::size_t pending = 0;
  std::filesystem::path file;
};

/// A request refused (exit 2: bad id, time, body) or failed (exit 1: the
/// file could not be locked, read or written); nothing was stored.
struct AlarmRefusal {
  std::string line;
  int exit_code = 2;
};

/// Checks the id, the time (a time in the past is refused) and the body
/// (`resolve_body`; not UTF-8 or rewritten by MSYS path conversion is
/// refused), then appends the entry to the Self's alarm file under its lock.
std::expected<ScheduledAlarm, AlarmRefusal> schedule_alarm(
    const cli::NewAlarm& args, const alarms::InputReader& read_input = alarms::read_all_stdin);

/// The handler: one line on standard output on success, one on standard
/// error otherwise; the exit status.
int run_new_alarm(const cli::NewAlarm& args);

}  // namespace vurn
