/*
 * Replaces each CR and LF with a space, then trims trailing spaces and tabs.
 */
#include "util/one_line.h"

namespace vurn::util {

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // An empty or all-blank text gives npos, and npos + 1 wraps to 0, so the line is emptied.
  line.erase(line.find_last_not_of(" \t") + 1);
  return line;
}

}  // namespace vurn::util
