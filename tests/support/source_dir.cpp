// The one file compiled with the checkout's path (see tests/CMakeLists.txt).
#include "support/test_env.h"

namespace vurn::test {

fs::path source_dir() { return fs::path(VURN_SOURCE_DIR); }

}  // namespace vurn::test
