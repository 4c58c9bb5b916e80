/*
 * Reports python3 as available when a search of the path finds it, checked once per process.
 */
#include "support/child_process.h"
#include "support/python_peer.h"

namespace vurn::test {

bool PythonPeer::available() {
  static const bool found = !find_on_path("python3").empty();
  return found;
}

}  // namespace vurn::test
