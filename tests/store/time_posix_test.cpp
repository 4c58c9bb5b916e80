#include <gtest/gtest.h>

#include "store/time.h"
#include "support/test_env.h"

namespace vurn::common {
namespace {

// The local zone comes from TZ; each case switches it for the scope of the test.
TEST(LocalTimestamp, CarriesTheZoneTagOfTheLocalOffset) {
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
    test::EnvGuard env;
    env.set("TZ", c.tz);
    EXPECT_EQ(local_timestamp_at(c.epoch), c.stamp) << c.tz;
    EXPECT_EQ(local_iso_offset(c.epoch), c.iso) << c.tz;
  }
}

// Each call reads the zone afresh, so a TZ changed within the process moves
// both directions of the conversion at once.
TEST(LocalTime, FollowsTzBothWays) {
  test::EnvGuard env;
  for (const char* tz : {"PST8PDT", "CET-1CEST", "UTC0", "NZST-12NZDT"}) {
    env.set("TZ", tz);
    for (const std::int64_t epoch : {std::int64_t{1768478400}, std::int64_t{1784116800}}) {
      const LocalTime t = to_local(epoch);
      EXPECT_EQ(from_local(t.year, t.month, t.day, t.hour, t.minute, t.second), epoch) << tz;
    }
  }
}

}  // namespace
}  // namespace vurn::common
