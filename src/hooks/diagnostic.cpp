#include "hooks/diagnostic.h"

#include <cstdio>

namespace vurn::hooks {

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line.erase(line.find_last_not_of(" \t") + 1);
  return line;
}

void write_diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vurn::hooks
