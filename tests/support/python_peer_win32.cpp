#include "support/python_peer.h"

namespace vurn::test {

bool PythonPeer::available() { return false; }

PythonPeer::PythonPeer(const std::string&, const std::vector<std::string>&) {}

PythonPeer::~PythonPeer() = default;

std::optional<std::string> PythonPeer::read_line() { return std::nullopt; }

int PythonPeer::wait() { return -1; }

}  // namespace vurn::test
