/*
 * An unset, empty or "0" value leaves tracing off; it is checked afresh on each call.
 */
#include "store/trace.h"

#include "store/env_names.h"
#include "util/env.h"

namespace vurn::common::trace {

bool enabled() {
  const auto v = util::env_utf8(TRACE_ENV);
  return v && !v->empty() && *v != "0";
}

}  // namespace vurn::common::trace
