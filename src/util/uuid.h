#pragma once
/// Random identifiers.
#include <string>

namespace vurn::util {

/// A fresh random UUID (version 4) in its lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace vurn::util
