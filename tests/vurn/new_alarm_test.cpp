/*
 * Tests schedule_alarm, which turns a cli::NewAlarm request (agent id, time spec, optional message
 * file, message words) and a stdin reader into an entry appended to that agent's pulse file. The
 * NewAlarm fixture runs it in a temporary home with fixed stdin text, writes message files there
 * and reads the stored entries back. The tests cover a body from words, from a file and from
 * stdin, usage errors that store nothing and fit on one line, the wording for a past time, and a
 * failed run that leaves an unreadable file unchanged.
 */
#include "vurn/new_alarm.h"

#include <gtest/gtest.h>

#include "alarms/alarm_file.h"
#include "store/time.h"
#include "store/vurnery.h"
#include "support/test_env.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn {
namespace {

using alarms::PulseEntry;

class NewAlarm : public test::TempHomeTest {
 protected:
  /// Runs the operation with `input` as standard input.
  Result<ScheduledAlarm> schedule(cli::NewAlarm args, std::string input = {}) {
    // Standard input is replaced by a reader that always succeeds and returns the given text,
    // empty by default.
    return schedule_alarm(args,
                          [input] { return std::expected<std::string, std::error_code>(input); });
  }
  static std::vector<PulseEntry> stored(const std::string& id) {
    // Loads the agent's pulse file and keeps only its entries, dropping the mtime that
    // load_with_mtime also returns.
    return alarms::load_with_mtime(common::pulse_file(id).value()).entries;
  }
  std::string message_file(const std::string& content) {
    const auto p = home() / "message.txt";
    EXPECT_TRUE(util::write_file(p, content));
    return util::to_utf8(p);
  }
};

TEST_F(NewAlarm, AppendsOneEntryPerRequestFromEachSource) {
  const std::int64_t before = util::now_secs();
  auto first = schedule({"self", "+30m", std::nullopt, {"check", "CI"}});
  ASSERT_TRUE(first) << first.error().message;
  // +30m is 1800 seconds, so the epoch must lie between the start time plus 1800 and the time
  // after the call plus 1800.
  EXPECT_GE(first->entry.epoch, before + 1800);
  EXPECT_LE(first->entry.epoch, util::now_secs() + 1800);
  EXPECT_EQ(first->pending, 1u);
  EXPECT_EQ(first->file, common::pulse_file("self").value());

  // With a message file given, the stdin text "unused" is ignored and the file's trailing newline
  // is not stored.
  auto second =
      schedule({"self", "2099-01-01T00:00:00Z", message_file("from a file\n"), {}}, "unused");
  ASSERT_TRUE(second) << second.error().message;
  // With no words and no file, the body comes from stdin; the final newline is dropped and the
  // inner one kept.
  auto third = schedule({"self", "+1h", std::nullopt, {}}, "piped\nbody\n");
  ASSERT_TRUE(third) << third.error().message;
  // pending counts every entry now in the file, so it grows with each request: 1, then 3.
  EXPECT_EQ(third->pending, 3u);
  // All three entries are kept in the order made; the second carries the fixed epoch expected for
  // its ISO time.
  EXPECT_EQ(stored("self"),
            (std::vector<PulseEntry>{
                first->entry, {4070908800, "from a file"}, {third->entry.epoch, "piped\nbody"}}));
}

TEST_F(NewAlarm, BadRequestsAreRefusedAndStoreNothing) {
  const std::string file = message_file("/usr/share/doc\n");
  struct Case {
    cli::NewAlarm args;
    std::string input;
    std::string line;  // the whole line, or its beginning when it ends in "..."
  };
  // Each case breaks one rule: the shape of the agent id, relative or ISO time syntax, a negative
  // or past time, an empty body, bytes that are not UTF-8, or a body that looks like a path,
  // whether it came from words, a file or stdin.
  const Case cases[] = {
      {{"../x", "+1h", std::nullopt, {"hi"}},
       "",
       "NEW-ALARM-INVALID: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"},
      {{"", "+1h", std::nullopt, {"hi"}},
       "",
       "NEW-ALARM-INVALID: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}"},
      {{"self", "+1h30", std::nullopt, {"hi"}},
       "",
       "NEW-ALARM-INVALID: unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
      {{"self", "tomorrow", std::nullopt, {"hi"}},
       "",
       "NEW-ALARM-INVALID: unrecognized time spec 'tomorrow': expected ISO-8601 "
       "(2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)"},
      {{"self", "+-30m", std::nullopt, {"hi"}}, "", "NEW-ALARM-INVALID: the time '+-30m' is ..."},
      {{"self", "2020-01-01T00:00:00Z", std::nullopt, {"hi"}},
       "",
       "NEW-ALARM-INVALID: the time '2020-01-01T00:00:00Z' is ..."},
      {{"self", "+1h", std::nullopt, {}},
       "",
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."},
      {{"self", "+1h", std::nullopt, {"caf\xE9"}},
       "",
       "NEW-ALARM-INVALID: the message is not valid UTF-8; nothing stored"},
      // A body the MSYS shell rewrote is refused whichever way it came.
      {{"self", "+1h", std::nullopt, {"C:/Program", "Files/Git/kwt-plan-phase", "19"}},
       "",
       "NEW-ALARM-INVALID: the message \"C:/Program Files/Git/kwt-plan-phase 19\" looks like a path ..."},
      {{"self", "+1h", file, {}},
       "",
       "NEW-ALARM-INVALID: the message \"/usr/share/doc\" looks like a path ..."},
      {{"self", "+1h", std::nullopt, {}},
       "/c/Users/me\n",
       "NEW-ALARM-INVALID: the message \"/c/Users/me\" looks like a path ..."},
      // A long one is shown by its start only.
      {{"self", "+1h", std::nullopt, {}},
       "/usr/" + std::string(74, 'x') + "\xC3\xA9" + std::string(100000, 'y'),
       "NEW-ALARM-INVALID: the message \"/usr/" + std::string(74, 'x') +
           "\"... looks like a path ..."},
  };
  // Every refusal is a usage error; a line ending in "..." is compared only up to those dots,
  // leaving the rest of the message free.
  for (const Case& c : cases) {
    const auto r = schedule(c.args, c.input);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().kind, ErrorKind::usage) << c.line;
    if (c.line.ends_with("...")) {
      const std::string head = c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(r.error().message.substr(0, head.size()), head);
    } else {
      EXPECT_EQ(r.error().message, c.line);
    }
    // No message may span lines, not even when the refused body itself holds newlines.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
  }
  // None of the refused requests created the pulse file.
  EXPECT_FALSE(util::exists(common::pulse_file("self").value()));
}

TEST_F(NewAlarm, APastTimeNamesItAndNow) {
  const auto r = schedule({"self", "2020-01-01T00:00:00Z", std::nullopt, {"hi"}});
  ASSERT_FALSE(r);
  // The past-time message names both the given time and the current time, and ends with the advice
  // to give a later time.
  EXPECT_NE(r.error().message.find("which is in the past (now "), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("); give a later time")) << r.error().message;
}

TEST_F(NewAlarm, ADamagedAlarmFileIsLeftAsItIsAndTheRunFails) {
  // The file holds an unterminated JSON array, so loading it fails.
  ASSERT_TRUE(util::write_file(common::pulse_file("self").value(), "[{\"epoch\": 5"));
  const auto r = schedule({"self", "+1h", std::nullopt, {"hi"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::failed);
  EXPECT_TRUE(r.error().message.starts_with("NEW-ALARM-FAILED: the alarm file "))
      << r.error().message;
  // The content is unchanged byte for byte: the failed run did not replace it with a new list.
  EXPECT_EQ(util::read_file(common::pulse_file("self").value()), "[{\"epoch\": 5");
}

}  // namespace
}  // namespace vurn
