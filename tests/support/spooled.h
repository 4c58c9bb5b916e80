#pragma once
/// What waits in a perch's spool, read the way a test checks it.
#include <string>
#include <vector>

#include "msg/spool.h"

namespace vurn::test {

/// Every waiting row of perch `id` in this data home; none while the perch
/// has no spool file yet (none is made). A spool that cannot be read fails
/// the test and reads as empty.
std::vector<common::SpooledMessage> spooled(const std::string& id);

/// The bodies of `spooled(id)`, in order.
std::vector<std::string> spooled_bodies(const std::string& id);

}  // namespace vurn::test
