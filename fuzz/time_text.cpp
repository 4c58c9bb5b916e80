// Time texts read from outside: RFC 3339 date-times (agent-id history,
// transcripts), and the texts written for an instant read back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "store/agent_ids.h"
#include "store/time.h"

namespace {

using namespace vurn;

// 0000-01-02T00:00:00Z to 9999-12-30T23:59:59Z: instants whose UTC and
// local texts both have a four-digit year.
constexpr std::int64_t kFirst = -62167219200 + 86400;
constexpr std::int64_t kLast = 253402300799 - 86400;

// A text written for an instant reads back as that instant.
void check_written(std::int64_t epoch) {
  const std::string utc = common::utc_iso(epoch);
  if (common::parse_rfc3339(utc) != epoch) fuzz::fail("a UTC text does not read back", utc);
  if (common::iso_to_epoch(utc) != epoch) fuzz::fail("iso_to_epoch differs from the parser", utc);
  const std::string local = common::local_iso_offset(epoch);
  if (common::parse_rfc3339(local) != epoch) fuzz::fail("a local text does not read back", local);
  (void)common::local_timestamp_at(epoch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)vurn::fuzz::sandbox();  // fixes TZ
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto parsed = common::parse_rfc3339(text);
  if (common::iso_to_epoch(text) != parsed.value_or(0))
    fuzz::fail("iso_to_epoch differs from the parser");

  // The first eight bytes as an instant and the next eight as another.
  std::int64_t a = 0, b = 0;
  if (size >= 8) std::memcpy(&a, data, 8);
  if (size >= 16) std::memcpy(&b, data + 8, 8);
  (void)common::relative_time(a, b);
  if (parsed) (void)common::relative_time(*parsed, b);
  const std::int64_t span = kLast - kFirst + 1;
  check_written(kFirst + static_cast<std::int64_t>(static_cast<std::uint64_t>(a) % span));
  return 0;
}
