/*
 * Pins what parse_time_spec_at and parse_time_spec return: relative specs of hours and minutes
 * counted from a given now, RFC 3339 times with a zone, local ISO times without one, and the exact
 * error text of each refusal. The table tests all pass the fixed kNow, so each relative result is
 * a plain sum. One test calls parse_time_spec instead and brackets its result between two reads of
 * the real clock. A success holds epoch seconds, read with *r, and a refusal holds its message in
 * error().
 */
#include "alarms/time_spec.h"

#include <gtest/gtest.h>

#include <limits>

#include "alarms/local_time.h"
#include "store/time.h"
#include "util/clock.h"

namespace vurn::alarms {
namespace {

// Fixed base for the relative cases, so each expected value is kNow plus an offset; the absolute
// cases get it too, and their expected epochs are written out in full.
constexpr std::int64_t kNow = 1774790000;

// Full refusal text for a spec that is read neither as a relative spec nor as a date-time; the
// spec is quoted exactly as given, leading spaces included, as with " +30m".
std::string hint(const std::string& spec) {
  return "unrecognized time spec '" + spec +
         "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
}

TEST(TimeSpec, RelativeSpecsCountFromNow) {
  struct Case {
    const char* spec;
    std::int64_t offset;
  };
  // Besides the plain forms, the table pins that a sign after the leading '+' belongs to the
  // number ('+-30m' is -1800, '++5m' is 300), that each part is signed on its own ('+1h-30m' is
  // 3600 - 1800 = 1800), and that leading zeros read as decimal ('+007m' is 420).
  const Case cases[] = {
      {"+30m", 1800},   {"+2h", 7200},  {"+1h30m", 5400},  {"+0m", 0},
      {"+-30m", -1800}, {"++5m", 300},  {"+1h-30m", 1800}, {"+-1h", -3600},
      {"+0h0m", 0},     {"+007m", 420}, {"+1h0m", 3600},   {"+24h", 86400},
  };
  for (const Case& c : cases) {
    const auto r = parse_time_spec_at(c.spec, kNow);
    // ASSERT ends the test at the first failing spec, so *r below is only read on a success.
    ASSERT_TRUE(r) << c.spec << ": " << r.error();
    EXPECT_EQ(*r, kNow + c.offset) << c.spec;
  }
}

TEST(TimeSpec, EveryRefusalHasItsText) {
  struct Case {
    std::string spec, error;
  };
  // Tail shared by the refusals of specs that start with '+' yet fit no relative form; the quoted
  // text is '+xyz' for most, but '1h30' without the '+' for "+1h30", as pinned below.
  const std::string nm = "': expected +Nm, +Nh, or +NhMm";
  // Upper-case units, a missing unit, a leading space and any trailing text are refused, and so is
  // every malformed or impossible date (February 30, month 13, hour 24, second 61, minute 60, a
  // one-digit offset hour, a two-digit year) with the general hint. Of the numbers that fit,
  // 9223372036854775807m overflows when multiplied by 60 and 3000000000000000h when multiplied by
  // 3600. 2562047788015215h gives 9223372036854774000 seconds, 1807 under the 64-bit maximum, so
  // only the addition of kNow overflows.
  const Case cases[] = {
      {"bad", hint("bad")},
      {"+xyz", "unrecognized time spec '+xyz" + nm},
      {"+1h30", "unrecognized time spec '1h30" + nm},
      {"+h", "invalid hours in 'h'"},
      {"+xh", "invalid hours in 'xh'"},
      {"+ 1h", "invalid hours in ' 1h'"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+1hxm", "invalid minutes in '1hxm'"},
      {"+m", "invalid minutes in 'm'"},
      {"+1,5m", "invalid minutes in '1,5m'"},
      {"+-m", "invalid minutes in '-m'"},
      {"+30", "unrecognized time spec '+30" + nm},
      {"+1H", "unrecognized time spec '+1H" + nm},
      {"+30M", "unrecognized time spec '+30M" + nm},
      {"+", "unrecognized time spec '+" + nm},
      {" +30m", hint(" +30m")},
      {"", hint("")},
      {"30m", hint("30m")},
      // Digits beyond the signed 64-bit range read as no number at all.
      {"+9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
      {"+99999999999999999999h", "invalid hours in '99999999999999999999h'"},
      // Numbers that fit, but not once turned into seconds or added to now.
      {"+9223372036854775807m", "time spec '+9223372036854775807m' is out of range"},
      {"+3000000000000000h", "time spec '+3000000000000000h' is out of range"},
      {"+2562047788015215h", "time spec '+2562047788015215h' is out of range"},
      {"2026-03-29 15:30", hint("2026-03-29 15:30")},
      {"2026-03-29 15:30:00", hint("2026-03-29 15:30:00")},
      {"2026-03-29T15:30", hint("2026-03-29T15:30")},
      {"2026-03-29T15:30:00.5", hint("2026-03-29T15:30:00.5")},
      {"2026-03-29T15:30:00 ", hint("2026-03-29T15:30:00 ")},
      {"2026-02-30T10:00:00", hint("2026-02-30T10:00:00")},
      {"2026-02-30T10:00:00Z", hint("2026-02-30T10:00:00Z")},
      {"2026-13-01T10:00:00Z", hint("2026-13-01T10:00:00Z")},
      {"2026-03-29T24:00:00", hint("2026-03-29T24:00:00")},
      {"2027-12-31T23:59:61Z", hint("2027-12-31T23:59:61Z")},
      {"2027-12-31T23:60:00Z", hint("2027-12-31T23:60:00Z")},
      {"2026-03-29T15:30:00+2:00", hint("2026-03-29T15:30:00+2:00")},
      {"2026-03-29T15:30:00Zjunk", hint("2026-03-29T15:30:00Zjunk")},
      {"26-03-29T15:30:00Z", hint("26-03-29T15:30:00Z")},
  };
  for (const Case& c : cases) {
    const auto r = parse_time_spec_at(c.spec, kNow);
    // gtest builds the streamed message only when the assertion fails, so *r is read only when r
    // unexpectedly holds a value.
    ASSERT_FALSE(r) << "'" << c.spec << "' gave " << *r;
    EXPECT_EQ(r.error(), c.error) << "'" << c.spec << "'";
  }
}

TEST(TimeSpec, RelativeTimesUseTheClockOfTheCall) {
  // The result must lie between 1800 seconds past a clock read taken before the call and 1800 past
  // one taken after it, so the check holds however long the call takes and across a second
  // boundary.
  const std::int64_t before = util::now_secs();
  const auto r = parse_time_spec("+30m");
  const std::int64_t after = util::now_secs();
  ASSERT_TRUE(r);
  EXPECT_GE(*r, before + 1800);
  EXPECT_LE(*r, after + 1800);
}

TEST(TimeSpec, ZonedTimesAreRfc3339) {
  struct Case {
    const char* spec;
    std::int64_t epoch;
  };
  // The offset is subtracted to reach UTC: +02:00 gives 7200 less than the Z case and -05:30 gives
  // 19800 more. Fractional seconds are dropped, lower-case 't' and 'z' are accepted, and so is a
  // space for 'T' when a zone follows. Times before 1970 come out negative.
  const Case cases[] = {
      {"2026-03-29T15:30:00Z", 1774798200},
      {"2026-03-29T15:30:00+02:00", 1774791000},
      {"2026-03-29T15:30:00-05:30", 1774818000},
      {"2026-03-29T15:30:00.987Z", 1774798200},
      {"2026-03-29t15:30:00z", 1774798200},
      {"2026-03-29 15:30:00Z", 1774798200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      // A leap second is read as the second after it.
      {"2027-12-31T23:59:60Z", 1830297600},
      {"2016-12-31T23:59:60+00:00", 1483228800},
      {"2028-01-01T00:59:60+01:00", 1830297600},
  };
  for (const Case& c : cases) {
    const auto r = parse_time_spec_at(c.spec, kNow);
    ASSERT_TRUE(r) << c.spec << ": " << r.error();
    EXPECT_EQ(*r, c.epoch) << c.spec;
  }
}

TEST(TimeSpec, ALocalTimeIsReadInTheLocalZone) {
  // An afternoon time lies in no clock change of any zone.
  const auto r = parse_time_spec_at("2026-03-29T15:30:00", kNow);
  ASSERT_TRUE(r) << r.error();
  // checked_local_iso turns the epoch back into local text; only its first 19 characters, the date
  // and time, are compared, so anything it writes after them is not checked.
  ASSERT_TRUE(checked_local_iso(*r));
  EXPECT_EQ(checked_local_iso(*r)->substr(0, 19), "2026-03-29T15:30:00");
}

TEST(TimeSpec, LocalTimesBefore1970AreInThePastAndLaterOnesOutOfRange) {
  // No zone offset can be had before 1970, but such a time is in the past
  // all the same, so it meets the past-time refusal of `new-alarm`.
  for (const char* spec : {"1900-01-01T00:00:00", "1969-12-31T00:00:00", "0001-01-01T00:00:00"}) {
    const auto r = parse_time_spec_at(spec, kNow);
    ASSERT_TRUE(r) << spec << ": " << r.error();
    EXPECT_LT(*r, 0) << spec;
  }
  // Even without a zone offset the results keep their order, so the earlier date gives the smaller
  // value.
  EXPECT_LT(*parse_time_spec_at("1900-01-01T00:00:00", kNow),
            *parse_time_spec_at("1969-12-31T00:00:00", kNow));
  // At the far end the refusal is the out-of-range text, not the general hint.
  const auto r = parse_time_spec_at("9999-12-31T23:59:59", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "time spec '9999-12-31T23:59:59' is out of range");
}

}  // namespace
}  // namespace vurn::alarms
