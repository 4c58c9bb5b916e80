/*
 * Prints a fatal message to standard error and exits with status 1; the two-argument form appends
 * the error's text.
 */
#include "util/die.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vurn::util {

void die(std::string_view message) {
  std::fflush(stdout);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit skips atexit handlers and stream flushing, hence the manual flushes above.
  std::_Exit(1);
}

void die(std::string_view message, const std::error_code& error) {
  std::string line(message);
  line += ": ";
  line += error.message();
  die(line);
}

}  // namespace vurn::util
