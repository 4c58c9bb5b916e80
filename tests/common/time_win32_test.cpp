#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/time.h"
#include "support/test_env.h"

namespace vurn::common {
namespace {

// The offset of now as the system zone states it, in seconds east of UTC:
// the bias of the zone plus that of the standard or daylight part in force.
long system_offset_now() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD part = GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (part == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  if (part == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  return -bias * 60L;
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time is the system zone's, as the zone itself states it.
TEST(LocalTime, IsTheSystemZone) {
  const std::int64_t at = now();
  EXPECT_EQ(to_local(at).offset_secs, system_offset_now());
}

// TZ is a setting of the C runtime, which this build does not ask: a TZ
// naming another offset changes nothing, though the C runtime follows it.
TEST(LocalTime, TzPlaysNoPart) {
  const std::int64_t at = now();
  const std::string before = local_iso_offset(at);
  const std::string stamp = local_timestamp_at(at);
  // Five hours east of the system zone, unless that is the system zone.
  const bool five = system_offset_now() != 5 * 3600;
  test::EnvGuard env;
  env.set("TZ", five ? "XYZ-5" : "XYZ-6");
  _tzset();
  const __time64_t t = at;
  std::tm crt{};
  ASSERT_EQ(_localtime64_s(&crt, &t), 0);
  std::tm copy = crt;
  const long crt_offset = static_cast<long>(_mkgmtime64(&copy) - t);
  ASSERT_EQ(crt_offset, (five ? 5 : 6) * 3600L) << "the C runtime ignored TZ: no test";

  EXPECT_EQ(local_iso_offset(at), before);
  EXPECT_EQ(local_timestamp_at(at), stamp);
  const LocalTime lt = to_local(at);
  EXPECT_EQ(from_local(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second), at);
}

TEST(LocalTime, FromLocalRefusesFieldsNoDateHas) {
  EXPECT_EQ(from_local(2026, 2, 31, 0, 0, 0), std::nullopt);
  EXPECT_EQ(from_local(2026, 13, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(from_local(2026, 1, 1, 24, 0, 0), std::nullopt);
  EXPECT_EQ(from_local(1500, 1, 1, 0, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace vurn::common
