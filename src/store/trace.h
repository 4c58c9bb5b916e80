#pragma once
/// The trace switch: VORQ_TRACE set, not empty and not "0".

namespace vurn::common::trace {

/// Reads VORQ_TRACE on every call.
bool enabled();

}  // namespace vurn::common::trace
