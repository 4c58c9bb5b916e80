#include "vurn/live_console.h"

#include "util/fs.h"

#include <cstdio>
#include <string>

namespace vurn::live {
namespace {

void write(std::FILE* stream, std::string_view text) {
  (void)util::write_stream(stream, text);
}

}  // namespace

void print_text(std::string_view text) { write(stdout, text); }

void print_line(std::string_view line) {
  write(stdout, line);
  write(stdout, "\n");
}

std::unexpected<Error> fail_line(std::string_view line, ErrorKind kind) {
  return fail(kind, std::string(line));
}

}  // namespace vurn::live
