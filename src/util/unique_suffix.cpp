#include "util/unique_suffix.h"

#include "util/clock.h"
#include "util/process.h"

namespace vurn::util {

std::string unique_suffix() {
  // The process id keeps the suffix apart from other processes' even then.
  return std::to_string(now_nanos()) + "-" + std::to_string(current_pid());
}

}  // namespace vurn::util
