/*
 * Writes command output to standard output, flushing after each write, and turns an error line and
 * its exit code into a failed command result.
 */
#include "live/console.h"

#include <cstdio>
#include <string>

namespace vurn::live {
namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_text(std::string_view text) { write(stdout, text); }

void print_line(std::string_view line) {
  write(stdout, line);
  write(stdout, "\n");
}

std::unexpected<CommandError> fail_line(std::string_view line, int exit_code) {
  return std::unexpected(CommandError{std::string(line), exit_code});
}

}  // namespace vurn::live
