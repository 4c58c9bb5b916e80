/*
 * Polls the condition, checking the deadline only after each look and sleeping one step between
 * looks, until it holds or time runs out.
 */
#include "support/eventually.h"

#include <thread>

namespace vurn::test {

bool eventually(std::chrono::steady_clock::duration limit, const std::function<bool()>& holds,
                std::chrono::steady_clock::duration step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vurn::test
