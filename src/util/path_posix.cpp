#include "util/path.h"
#include "util/utf8.h"

namespace vurn::util {

// Native paths are bytes here; ill-formed sequences become U+FFFD.
std::string to_utf8(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace vurn::util
