#include "store/trace.h"

#include "util/env.h"

namespace vurn::common::trace {

bool enabled() {
  const auto v = util::env_utf8("VORQ_TRACE");
  return v && !v->empty() && *v != "0";
}

}  // namespace vurn::common::trace
