#pragma once
/// The wall clock, read in whole seconds or nanoseconds since 1970.
#include <cstdint>

namespace vurn::util {

/// Current UNIX seconds; 0 when the clock stands before 1970.
std::int64_t now_secs();
/// Current nanoseconds since 1970; 0 when the clock stands before 1970.
std::int64_t now_nanos();

}  // namespace vurn::util
