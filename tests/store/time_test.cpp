/*
 * Tests the time helpers: relative "ago" text, zone tags, the shape of the stored local timestamp,
 * UTC ISO output, strict RFC 3339 parsing, and conversion to local and UTC fields along with its
 * inverse. Most tests loop over a table of inputs and expected outputs, streaming the input into
 * each failure message.
 */
#include "store/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "store/vurnery.h"
#include "support/test_env.h"
#include "support/text_match.h"

namespace vurn::common {
namespace {

TEST(RelativeTime, PicksTheFirstRowWhoseBoundIsAbove) {
  // The rows cover each unit boundary. A `then` later than `now` gives "0s ago". The units are
  // minutes from 60s, hours from 3600s, days from 86400s, weeks from 604800s, months of 30 days
  // from 2592000s, and years of 365 days from 31536000s. Each value is rounded down: 29 days is 4w
  // and 364 days is 12mo. The span from the int64 minimum to its maximum is capped at the maximum,
  // 9223372036854775807, and 9223372036854775807 / 31536000 gives 292471208677y; the reverse span
  // gives 0s.
  struct Case {
    std::int64_t then, now;
    const char* text;
  } cases[] = {
      {1000, 1000, "0s ago"},
      {2000, 1000, "0s ago"},
      {0, 30, "30s ago"},
      {0, 59, "59s ago"},
      {0, 60, "1m ago"},
      {0, 300, "5m ago"},
      {0, 3599, "59m ago"},
      {0, 3600, "1h ago"},
      {0, 10800, "3h ago"},
      {0, 86399, "23h ago"},
      {0, 86400, "1d ago"},
      {0, 172800, "2d ago"},
      {0, 604799, "6d ago"},
      {0, 604800, "1w ago"},
      {0, 1209600, "2w ago"},
      {0, 29 * 86400, "4w ago"},
      {0, 2592000, "1mo ago"},
      {0, 5184000, "2mo ago"},
      {0, 364 * 86400, "12mo ago"},
      {0, 31536000, "1y ago"},
      {0, 63072000, "2y ago"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
       "292471208677y ago"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       "0s ago"},
  };
  // Both inputs go into the failure message, since one text can come from many pairs.
  for (const auto& c : cases) {
    EXPECT_EQ(relative_time(c.then, c.now), c.text) << c.then << " " << c.now;
  }
}

TEST(ZoneTag, OnlyThePacificOffsetsHaveTheirOwnTag) {
  // -28800 is UTC-8 and -25200 is UTC-7; every other offset, including 0, +1h and -5h, falls back
  // to the generic "PT".
  EXPECT_STREQ(zone_tag(-28800), "PST");
  EXPECT_STREQ(zone_tag(-25200), "PDT");
  EXPECT_STREQ(zone_tag(0), "PT");
  EXPECT_STREQ(zone_tag(3600), "PT");
  EXPECT_STREQ(zone_tag(-18000), "PT");
}

TEST(LocalTimestamp, NowHasTheStoredShape) {
  // The stored shape is date, time, then one of the three tags that zone_tag can return.
  EXPECT_TRUE(test::matches(local_timestamp(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))"));
}

TEST(UtcIso, EndsInZ) {
  // The epoch itself, and an instant at 12:00 UTC, both written with a trailing Z.
  EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_iso(1768478400), "2026-01-15T12:00:00Z");
}

TEST(ParseRfc3339, AcceptsOffsetsAndZ) {
  // Every row names the same instant, except the leap-year and epoch-edge rows. Lowercase t and z
  // and a space separator are accepted, and fractions of any length are dropped to the whole
  // second. In the +17:59 row, 05:59 local minus 17h59m is 12:00 UTC on the previous day. A :60
  // second counts as the first second of the next day, and times before the epoch give negative
  // values.
  struct Case {
    const char* text;
    std::int64_t epoch;
  } cases[] = {
      {"2026-01-15T12:00:00Z", 1768478400},
      {"2026-01-15T04:00:00-08:00", 1768478400},
      {"2026-01-15T13:00:00.250+01:00", 1768478400},
      {"2026-01-15t12:00:00z", 1768478400},
      {"2026-01-15 12:00:00Z", 1768478400},
      {"2026-01-15T12:00:00.000000001Z", 1768478400},
      {"2026-01-16T05:59:00+17:59", 1768478400},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
  };
  // parse_rfc3339 gives an optional, so a refused text fails the comparison.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.epoch) << c.text;
}

// Every field has its exact digits and the date exists; nothing is skipped,
// signed or normalised.
TEST(ParseRfc3339, RefusesEverythingElse) {
  // Refused inputs: a missing zone; trailing text or a newline; spaces, signs or extra digits in a
  // numeric field; too few digits; a wrong separator; an empty or comma fraction; an offset with
  // no colon, or one of +24:00 or -00:60; hour 24, minute 60 or second 61; impossible days,
  // including February 29 in 1900 and 2026; and bytes that are no ASCII digit in the year.
  for (const char* bad : {"",
                          "not a date",
                          "2026-01-15",
                          "2026-01-15T12:00:00",
                          "2026-01-15T12:00:00Zjunk",
                          " 026-01-15T12:00:00Z",
                          "+026-01-15T12:00:00Z",
                          "-2026-01-15T12:00:00Z",
                          "20260-01-15T12:00:00Z",
                          "2026-1-15T12:00:00Z",
                          "2026-01- 1T12:00:00Z",
                          "2026-01-+1T12:00:00Z",
                          "2026-01-15T 2:00:00Z",
                          "2026-01-15T12:0:00Z",
                          "2026-01-15T12:00:0Z",
                          "2026-01-15x12:00:00Z",
                          "2026-01-15T12:00:00 Z",
                          "2026-01-15T12:00:00.Z",
                          "2026-01-15T12:00:00,5Z",
                          "2026-01-15T12:00:00+01",
                          "2026-01-15T12:00:00+0100",
                          "2026-01-15T12:00:00+1:00",
                          "2026-01-15T12:00:00+ 1:00",
                          "2026-01-15T12:00:00+24:00",
                          "2026-01-15T12:00:00-00:60",
                          "2026-13-01T00:00:00Z",
                          "2026-00-01T00:00:00Z",
                          "2026-01-00T00:00:00Z",
                          "2026-01-32T00:00:00Z",
                          "2026-02-29T00:00:00Z",
                          "2026-02-31T00:00:00Z",
                          "2026-04-31T00:00:00Z",
                          "1900-02-29T00:00:00Z",
                          "2026-01-15T24:00:00Z",
                          "2026-01-15T12:60:00Z",
                          "2026-01-15T12:00:61Z",
                          "2026-01-15T12:00:00Z\n",
                          "\xEF\xBC\x92"
                          "026-01-15T12:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(LocalTime, NeverFailsWhateverTheInstant) {
  // Far outside what any zone data covers: shown in UTC rather than failing.
  for (const std::int64_t epoch : {std::int64_t{-62135596800}, std::int64_t{-1}, std::int64_t{0},
                                   std::int64_t{253402300799}, std::int64_t{1000000000000}}) {
    const LocalTime t = to_local(epoch);
    // Even at extreme instants, the fields stay in range: month 1 to 12, and an offset within 26
    // hours.
    EXPECT_GE(t.month, 1) << epoch;
    EXPECT_LE(t.month, 12) << epoch;
    EXPECT_LE(std::abs(t.offset_secs), 26 * 3600L) << epoch;
  }
  // to_utc applies no zone: the 12:00 UTC instant keeps hour 12, and one second before the epoch
  // falls in 1969.
  EXPECT_EQ(to_utc(1768478400).hour, 12);
  EXPECT_EQ(to_utc(-1).year, 1969);
}

// The local time of an instant, read back through the local zone, is the
// same instant.
TEST(LocalTime, FromLocalReversesToLocal) {
  for (const std::int64_t epoch : {std::int64_t{1768478400}, std::int64_t{1784116800},
                                   std::int64_t{946684800}, std::int64_t{1700000000}}) {
    // from_local must take the fields to_local produced back to the same epoch, for instants in
    // different seasons.
    const LocalTime t = to_local(epoch);
    EXPECT_EQ(from_local(t.year, t.month, t.day, t.hour, t.minute, t.second), epoch) << epoch;
  }
}

}  // namespace
}  // namespace vurn::common
