/*
 * Validates a `new-alarm` request and appends it as one entry to the Self's alarm file.
 * `schedule_alarm` checks the id first, then the due time against a single reading of the clock,
 * then the body. It stops at the first refusal, so the file is touched only when every check
 * passed. `run_new_alarm` prints the stored entry and the pending count. When no perch record
 * carries the id it also warns on standard error, and the warning does not change the exit status.
 */
#include "vurn/new_alarm.h"

#include <cstdio>

#include "alarms/firing.h"
#include "alarms/time_spec.h"
#include "store/id_validate.h"
#include "store/perches.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/quoted.h"
#include "util/utf8.h"

namespace vurn {
namespace {

// Every refusal of the request is a usage error whose text starts with the code NEW-ALARM-INVALID,
// so it can be told apart from a store that failed.
std::unexpected<Error> invalid(const std::string& why) {
  return fail(ErrorKind::usage, "NEW-ALARM-INVALID: " + why);
}

// The start of a body for an error line: at most 80 bytes, cut at a
// character boundary, quoted, with "..." when there was more.
std::string shown_start(const std::string& body) {
  constexpr std::size_t kShown = 80;
  if (body.size() <= kShown) return util::quoted_text(body);
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so no character is split: if byte 80
  // continues a two-byte character starting at byte 79, cut becomes 79 and 79 bytes are shown.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return util::quoted_text(body.substr(0, cut)) + "...";
}

}  // namespace

Result<ScheduledAlarm> schedule_alarm(const cli::NewAlarm& args,
                                      const alarms::InputReader& read_input) {
  if (auto valid = common::validate_agent_id(args.self_id); !valid) {
    return invalid(valid.error().display());
  }

  const std::int64_t now = util::now_secs();
  const auto due = alarms::parse_time_spec_at(args.time_spec, now);
  if (!due) return invalid(due.error());
  // A due time equal to now is accepted; only a strictly earlier one is refused.
  if (*due < now) {
    return invalid("the time '" + args.time_spec + "' is " + alarms::alarm_time_text(*due) +
                   ", which is in the past (now " + alarms::alarm_time_text(now) +
                   "); give a later time");
  }

  const auto body = alarms::resolve_body(args.message, args.message_file, read_input);
  // A body that cannot be resolved is passed on as resolve_body worded it, as a usage error
  // without the NEW-ALARM-INVALID code.
  if (!body) return fail(ErrorKind::usage, body.error());
  if (!util::valid_utf8(*body)) return invalid("the message is not valid UTF-8; nothing stored");
  if (alarms::is_msys_mangled(*body)) {
    return invalid("the message " + shown_start(*body) +
                   " looks like a path that the MSYS shell (Git Bash) rewrote from an argument "
                   "starting with \"/\"; nothing stored. Pass the text through --message-file "
                   "<path> or standard input, or run with MSYS_NO_PATHCONV=1");
  }

  const auto file = common::pulse_file(args.self_id);
  if (!file) return fail(ErrorKind::data_home, "NEW-ALARM-FAILED: " + file.error().message);
  // pending stays 0 here and is filled in only once the update has succeeded.
  ScheduledAlarm scheduled{{*due, *body}, 0, *file};
  auto stored = alarms::update_alarm_file(
      scheduled.file,
      [&](std::vector<alarms::PulseEntry>& entries) { entries.push_back(scheduled.entry); });
  if (!stored) return fail(ErrorKind::failed, "NEW-ALARM-FAILED: " + stored.error());
  // The size of the entry list the update returned, so the new entry is counted.
  scheduled.pending = stored->size();
  return scheduled;
}

CommandResult run_new_alarm(const cli::NewAlarm& args) {
  const auto scheduled = schedule_alarm(args);
  if (!scheduled) return std::unexpected(scheduled.error());
  (void)util::write_line(stdout, "Alarm set for " + args.self_id + " at " +
                                     alarms::alarm_time_text(scheduled->entry.epoch) + " (epoch " +
                                     std::to_string(scheduled->entry.epoch) + "); " +
                                     std::to_string(scheduled->pending) + " pending in " +
                                     util::to_utf8(scheduled->file));
  // Only the listener of a live Self fires its alarms: for an id no perch
  // record names (a typo, or a Self not started yet) that may never happen.
  if (!common::perch_exists(args.self_id)) {
    (void)util::write_line(stderr, "NEW-ALARM-WARNING: " + perch_not_found(args.self_id).message +
                                       "; the alarm fires only once a live Self of that id "
                                       "listens");
  }
  return 0;
}

}  // namespace vurn
