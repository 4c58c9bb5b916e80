// Local-time rules under a named zone. They set TZ, which the POSIX clock
// functions honour; the Windows build reads the system's zone instead, so
// these run on POSIX only.
#include <gtest/gtest.h>

#include "alarms/firing.h"
#include "alarms/time_spec.h"
#include "support/test_env.h"

namespace vurn::alarms {
namespace {

class Berlin : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TZ", "Europe/Berlin"); }
  test::EnvGuard env;
};

TEST_F(Berlin, LocalTimesOfOneInstantAreRead) {
  struct Case {
    const char* spec;
    std::int64_t epoch;
  };
  const Case cases[] = {
      {"2026-01-15T13:00:00", 1768478400},  // +01:00
      {"2026-07-15T14:00:00", 1784116800},  // +02:00
      {"2026-03-29T01:59:59", 1774745999},  // the last second before the spring gap
      {"2026-03-29T03:00:00", 1774746000},  // the first after it
      {"2026-10-25T01:59:59", 1792886399},  // before the repeated hour
      {"2026-10-25T03:00:00", 1792893600},  // after it
      {"2027-12-31T23:59:60", 1830294000},  // a leap second: the next second, local
      {"1969-12-31T23:00:00", -7200},       // before 1970, at the zone's offset of then
  };
  for (const Case& c : cases) {
    const auto r = parse_time_spec_at(c.spec, 0);
    ASSERT_TRUE(r) << c.spec << ": " << r.error();
    EXPECT_EQ(*r, c.epoch) << c.spec;
  }
}

TEST_F(Berlin, ATimeSkippedOrRepeatedByAClockChangeIsAmbiguous) {
  for (const char* spec : {"2026-03-29T02:00:00", "2026-03-29T02:30:00", "2026-03-29T02:59:59",
                           "2026-10-25T02:00:00", "2026-10-25T02:30:00", "2026-10-25T02:59:59"}) {
    const auto r = parse_time_spec_at(spec, 0);
    ASSERT_FALSE(r) << spec << " gave " << *r;
    EXPECT_EQ(r.error(), "ambiguous local datetime '" + std::string(spec) + "'");
  }
}

TEST_F(Berlin, FiredTextsShowTheOffsetOfTheirSeason) {
  // 2026-01-15T12:00:00Z and 2026-07-15T12:00:00Z.
  EXPECT_EQ(fired_text(1768478400, 1784116807, "hi"),
            "TIMED PULSE (target=2026-01-15T13:00:00+01:00; fired=2026-07-15T14:00:07+02:00): hi");
  EXPECT_EQ(alarm_time_text(1774745999), "2026-03-29T01:59:59+01:00");
  EXPECT_EQ(alarm_time_text(1774746000), "2026-03-29T03:00:00+02:00");
}

TEST_F(Berlin, AZoneWestOfUtcShowsANegativeOffset) {
  env.set("TZ", "America/Los_Angeles");
  EXPECT_EQ(alarm_time_text(1768478400), "2026-01-15T04:00:00-08:00");
  EXPECT_EQ(alarm_time_text(1784116800), "2026-07-15T05:00:00-07:00");
}

}  // namespace
}  // namespace vurn::alarms
