#include <sys/wait.h>

#include <cstdlib>

#include "support/python_peer.h"
#include "util/fs.h"
#include "util/path.h"

namespace vurn::test {
namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

bool PythonPeer::available() {
  static const bool found = std::system("command -v python3 >/dev/null 2>&1") == 0;
  return found;
}

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
  const auto path = dir_.path() / "peer.py";
  if (!util::write_file(path, script)) return;
  std::string command = "exec python3 " + shell_quote(util::to_utf8(path));
  for (const auto& a : args) command += " " + shell_quote(a);
  out_ = ::popen(command.c_str(), "r");
}

PythonPeer::~PythonPeer() { wait(); }

std::optional<std::string> PythonPeer::read_line() {
  if (out_ == nullptr) return std::nullopt;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out_) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
  if (line.empty()) return std::nullopt;
  return line;
}

int PythonPeer::wait() {
  if (out_ == nullptr) return -1;
  const int status = ::pclose(out_);
  out_ = nullptr;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vurn::test
