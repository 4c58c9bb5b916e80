#pragma once
/// Waiting for a `vurn poll` a test started to be reachable.
#include <chrono>
#include <string>

#include "support/streaming_child.h"

namespace vurn::test {

/// Waits up to `limit` until the registry of this data home names `poll`, a
/// `vurn poll` of perch `id`, as the perch's listener; false when the limit
/// passes or the poll's output ends first.
[[nodiscard]] bool poll_registered(StreamingChild& poll, const std::string& id,
                                   std::chrono::steady_clock::duration limit);

}  // namespace vurn::test
