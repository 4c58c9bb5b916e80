#include "util/clock.h"

#include <chrono>

namespace vurn::util {

namespace {
std::chrono::system_clock::duration since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // No caller has a better answer for a clock before 1970 than the epoch.
  return since.count() < 0 ? std::chrono::system_clock::duration::zero() : since;
}
}  // namespace

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count();
}

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch()).count();
}

}  // namespace vurn::util
