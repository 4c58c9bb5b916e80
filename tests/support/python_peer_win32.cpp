#include "support/python_peer.h"

namespace vurn::test {

// Not used on Windows: the tests that need a Python peer skip there.
bool PythonPeer::available() { return false; }

}  // namespace vurn::test
