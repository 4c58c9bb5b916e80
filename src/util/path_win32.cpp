#include "util/path.h"
#include "util/wide.h"

namespace vurn::util {

// Native paths are UTF-16 here; unpaired surrogates become U+FFFD.
std::string to_utf8(const fs::path& p) { return narrow(p.native()); }

}  // namespace vurn::util
