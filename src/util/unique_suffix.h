#pragma once
/// A suffix that no other file name made at the same time shares.
#include <string>

namespace vurn::util {

/// Nanoseconds since the epoch, "-", and the process id. A clock before 1970
/// counts as 0 nanoseconds.
std::string unique_suffix();

}  // namespace vurn::util
