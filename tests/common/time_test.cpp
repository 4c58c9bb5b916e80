/*
 * Tests the time helpers. relative_time buckets the gap between two epochs, zone_tag maps an
 * offset to a tag, and the local formatters follow TZ. It also covers UTC ISO output, RFC 3339
 * parsing and agreement between two clocks. Local results depend on TZ at the time of the call, so
 * each case sets TZ through EnvGuard.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "common/vurnery.h"
#include "support/test_env.h"

namespace vurn::common {
namespace {

// The units are 60, 3600, 86400, 604800, 2592000 and 31536000 seconds, and the count is floor
// division. For example, 29*86400 = 2505600 divided by 604800 is 4.14, giving "4w", and 364*86400
// divided by 2592000 is 12.13, giving "12mo". A future then is clamped to "0s ago". The min-to-max
// gap saturates at INT64_MAX instead of wrapping: 9223372036854775807 / 31536000 = 292471208677.
TEST(RelativeTime, PicksTheFirstRowWhoseBoundIsAbove) {
  struct Case {
    std::int64_t then, now;
    const char* text;
  } cases[] = {
      {1000, 1000, "0s ago"},   {2000, 1000, "0s ago"},       {0, 30, "30s ago"},
      {0, 59, "59s ago"},       {0, 60, "1m ago"},            {0, 300, "5m ago"},
      {0, 3599, "59m ago"},     {0, 3600, "1h ago"},          {0, 10800, "3h ago"},
      {0, 86399, "23h ago"},    {0, 86400, "1d ago"},         {0, 172800, "2d ago"},
      {0, 604799, "6d ago"},    {0, 604800, "1w ago"},        {0, 1209600, "2w ago"},
      {0, 29 * 86400, "4w ago"}, {0, 2592000, "1mo ago"},     {0, 5184000, "2mo ago"},
      {0, 364 * 86400, "12mo ago"}, {0, 31536000, "1y ago"}, {0, 63072000, "2y ago"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
       "292471208677y ago"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       "0s ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_time(c.then, c.now), c.text) << c.then << " " << c.now;
  }
}

// Only -28800 and -25200 get their own tag. Every other offset, UTC included, gets "PT".
TEST(ZoneTag, OnlyThePacificOffsetsHaveTheirOwnTag) {
  EXPECT_STREQ(zone_tag(-28800), "PST");
  EXPECT_STREQ(zone_tag(-25200), "PDT");
  EXPECT_STREQ(zone_tag(0), "PT");
  EXPECT_STREQ(zone_tag(3600), "PT");
  EXPECT_STREQ(zone_tag(-18000), "PT");
}

// The local zone comes from TZ; each case switches it for the scope of the test.
TEST(LocalTimestamp, CarriesTheZoneTagOfTheLocalOffset) {
  // In the UTC and CET cases the stamp shows the local clock but still tags it "PT", while the ISO
  // form shows the real offset.
  struct Case {
    const char* tz;
    std::int64_t epoch;  // 2026-01-15 12:00:00 UTC or 2026-07-15 12:00:00 UTC
    const char* stamp;
    const char* iso;
  } cases[] = {
      {"PST8PDT", 1768478400, "2026-01-15 04:00:00 PST", "2026-01-15T04:00:00-08:00"},
      {"PST8PDT", 1784116800, "2026-07-15 05:00:00 PDT", "2026-07-15T05:00:00-07:00"},
      {"UTC0", 1768478400, "2026-01-15 12:00:00 PT", "2026-01-15T12:00:00+00:00"},
      {"CET-1CEST", 1768478400, "2026-01-15 13:00:00 PT", "2026-01-15T13:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // The guard is created inside the loop, so TZ is restored before the next case sets it again.
    test::EnvGuard env;
    env.set("TZ", c.tz);
    EXPECT_EQ(local_timestamp_at(c.epoch), c.stamp) << c.tz;
    EXPECT_EQ(local_iso_offset(c.epoch), c.iso) << c.tz;
  }
}

// Only the shape is checked, because the current time and zone are not known.
TEST(LocalTimestamp, NowHasTheStoredShape) {
  EXPECT_TRUE(std::regex_match(local_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")));
}

TEST(UtcIso, EndsInZ) {
  EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_iso(1768478400), "2026-01-15T12:00:00Z");
}

// The offset is subtracted and fractional seconds are dropped, so 04:00:00-08:00 and
// 13:00:00.250+01:00 both equal 12:00:00Z. A missing offset, a bare date, month 13 and trailing
// text all fail.
TEST(ParseRfc3339, AcceptsOffsetsAndZ) {
  EXPECT_EQ(parse_rfc3339("2026-01-15T12:00:00Z"), 1768478400);
  EXPECT_EQ(parse_rfc3339("2026-01-15T04:00:00-08:00"), 1768478400);
  EXPECT_EQ(parse_rfc3339("2026-01-15T13:00:00.250+01:00"), 1768478400);
  for (const char* bad : {"", "2026-01-15", "2026-01-15T12:00:00", "2026-13-01T00:00:00Z",
                          "2026-01-15T12:00:00Zjunk", "not a date"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// A tolerance of one second allows the two reads to fall on either side of a second boundary.
TEST(NowSecs, AgreesWithTheNonStoppingClock) {
  EXPECT_LE(std::abs(now_secs() - now_epoch_secs()), 1);
}

}  // namespace
}  // namespace vurn::common
