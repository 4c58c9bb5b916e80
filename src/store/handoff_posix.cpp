/*
 * On POSIX, environment variable names match only as identical bytes.
 */
#include "store/handoff.h"
#include "util/env.h"
#include "util/path.h"

namespace vurn::common {

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

}  // namespace vurn::common
