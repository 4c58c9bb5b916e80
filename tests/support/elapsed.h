#pragma once
/// Time measured by the tests on the steady clock.
#include <chrono>

namespace vurn::test {

/// Whole milliseconds since `start` on the steady clock.
inline long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace vurn::test
